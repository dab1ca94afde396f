// The names and values of an endpoint's effect settings ("FxProperties") that the configurator reads,
// writes and deletes, and where endpoints live in the registry.
#pragma once

#include <array>
#include <string_view>

#include "system/audio/audio_devices.h"

namespace ostrel::configurator::fx {

// Below HKEY_LOCAL_MACHINE: one subkey per render endpoint, named by its identifier, where the
// audio engine registers them.
inline constexpr std::string_view kRenderKey = system::kRenderEndpointsKey;
inline constexpr std::string_view kPropertiesSubkey = system::kEndpointPropertiesSubkey;
inline constexpr std::string_view kFxPropertiesSubkey = system::kEndpointFxPropertiesSubkey;
inline constexpr std::string_view kDeviceStateValue = system::kDeviceStateValue;
inline constexpr unsigned kDeviceStateActive = system::DEVICE_STATE_ACTIVE;

// Properties of an endpoint.
inline constexpr std::string_view kDescription = system::kEndpointDescriptionProperty;
inline constexpr std::string_view kInterfaceName = system::kEndpointAdapterNameProperty;

// Effect settings.
inline constexpr const char* kDisplayName = "{b725f130-47ef-101a-a5f1-02608c9eebac},10";
inline constexpr const char* kAssociation = "{d04e05a6-594b-4fb6-a80d-01af5eed7d1d},0";
inline constexpr const char* kFriendlyName = "{d04e05a6-594b-4fb6-a80d-01af5eed7d1d},4";
inline constexpr const char* kStreamEffect = "{d04e05a6-594b-4fb6-a80d-01af5eed7d1d},5";
inline constexpr const char* kModeEffect = "{d04e05a6-594b-4fb6-a80d-01af5eed7d1d},6";
inline constexpr const char* kEndpointEffect = "{d04e05a6-594b-4fb6-a80d-01af5eed7d1d},7";
inline constexpr const char* kCompositeStreamEffects = "{d04e05a6-594b-4fb6-a80d-01af5eed7d1d},13";
inline constexpr const char* kCompositeModeEffects = "{d04e05a6-594b-4fb6-a80d-01af5eed7d1d},14";
inline constexpr const char* kCompositeEndpointEffects = "{d04e05a6-594b-4fb6-a80d-01af5eed7d1d},15";
inline constexpr const char* kEndpointEffectModes = "{d3993a3f-99c2-4402-b5ec-a92a0367664b},7";
inline constexpr const char* kSysFxDisabled = "{1da5d803-d492-4edd-8c23-e0c0ffee7f0e},5";

inline constexpr const char* kDisplayNameText = "Ostrel PRO System Audio Enhancer";
inline constexpr const char* kNullGuidText = "{00000000-0000-0000-0000-000000000000}";

// Processing modes the endpoint effect supports, in the order written: default, communications,
// media, movie, notification.
inline constexpr std::array<const char*, 5> kProcessingModes = {
    "{C18E2F7E-933D-4965-B7D1-1EEF228D2AF3}", "{98951333-B9CD-48B1-A0A3-FF40682D73F7}",
    "{4780004E-7133-41D8-8C74-660DADD2C0EE}", "{B26FEB0D-EC94-477C-9494-D1AB8E753F6E}",
    "{9CF2A70B-F377-403B-BD6B-360863E0355C}"};

// Values attach deletes, in this order: legacy pre-mix and post-mix effects, user interface,
// stream and mode effects, the three composite lists, the stream and mode effects' modes.
inline constexpr std::array<const char*, 10> kDeletedOnAttach = {
    "{d04e05a6-594b-4fb6-a80d-01af5eed7d1d},1", "{d04e05a6-594b-4fb6-a80d-01af5eed7d1d},2",
    "{d04e05a6-594b-4fb6-a80d-01af5eed7d1d},3", kStreamEffect,
    kModeEffect,                                kCompositeStreamEffects,
    kCompositeModeEffects,                      kCompositeEndpointEffects,
    "{d3993a3f-99c2-4402-b5ec-a92a0367664b},5", "{d3993a3f-99c2-4402-b5ec-a92a0367664b},6"};

// Values detach removes when the backup has none of them; when the delete fails it writes the
// placeholder instead (a string: the null GUID or, for the friendly name, empty).
struct StringPlaceholder {
    const char* name;
    const char* text;
};
inline constexpr std::array<StringPlaceholder, 4> kRestoredStrings = {
    {{kStreamEffect, kNullGuidText}, {kModeEffect, kNullGuidText}, {kEndpointEffect, kNullGuidText}, {kFriendlyName, ""}}};
// The same for lists; their placeholder is the empty list.
inline constexpr std::array<const char*, 4> kRestoredLists = {kCompositeStreamEffects, kCompositeModeEffects,
                                                              kCompositeEndpointEffects, kEndpointEffectModes};

}  // namespace ostrel::configurator::fx
