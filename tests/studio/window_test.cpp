// The window's events, the tray menu, the setup help and the start-up adoption of the block.
#include <gtest/gtest.h>

#include "tests/studio/studio_fixture.h"

using namespace ostrel;
using ostrel::fixtures::StudioTest;

TEST_F(StudioTest, StartAdoptsTheBlockAndMatchesBuiltinPresets) {
    // A block that holds the third preset: adopted and recognised.
    const PresetDefinition& third = builtinPresets()[2];
    {
        SharedStateHandle h;
        const SharedConfigRecord record = toSharedRecord(third.config);
        ASSERT_TRUE(openSharedState(h, true, &record));
        writeConfigRecord(h, record);
        setTelemetryRequested(h, true);
        closeSharedState(h);
    }
    startStudio(state);
    EXPECT_EQ(state.activePresetId, third.id);
    EXPECT_EQ(state.config, fromSharedRecord(toSharedRecord(third.config)));
    ASSERT_TRUE(openSharedState(reader, false, nullptr));
    EXPECT_FALSE(telemetryRequested(reader));
    const auto menu = trayMenu(state);
    for (const TrayMenuItem& item : menu) {
        if (item.id >= kCommandPresetBase) {
            EXPECT_EQ(item.checked, item.text == third.name) << item.text;
        }
    }

    // One value off: "custom".
    MasteringConfig changed = third.config;
    changed.output.outputGainDb += 0.5f;
    SharedStateHandle h;
    ASSERT_TRUE(openSharedState(h, false, nullptr));
    writeConfigRecord(h, toSharedRecord(changed));
    closeSharedState(h);
    StudioState second;
    second.log = state.log;
    startStudio(second);
    EXPECT_EQ(second.activePresetId, "custom");
    stopStudio(second);
}

TEST_F(StudioTest, TrayMenuModelAndCommands) {
    startStudio(state);  // in the tray: no page
    std::vector<TrayMenuItem> menu = trayMenu(state);
    ASSERT_EQ(menu.size(), 4u + kBuiltinPresetCount + 2u);
    EXPECT_EQ(menu[0].text, "Open Ostrel PRO Studio");
    EXPECT_EQ(menu[1].text, "Bypass Master FX");
    EXPECT_FALSE(menu[1].checked);
    EXPECT_TRUE(menu[2].separator);
    EXPECT_EQ(menu[3].id, 2000);
    EXPECT_EQ(menu[3].text, builtinPresets()[0].name);
    EXPECT_TRUE(menu[3].checked);
    EXPECT_TRUE(menu[3 + kBuiltinPresetCount].separator);
    EXPECT_EQ(menu[4 + kBuiltinPresetCount].text, "Open Audio Endpoint Setup Help");
    EXPECT_EQ(menu.back().text, "Exit Studio (APO stays active)");
    EXPECT_EQ(menu.back().id, kCommandExit);
    ASSERT_TRUE(openSharedState(reader, false, nullptr));

    // A preset chosen while hidden is published; nothing is sent without a page.
    onTrayCommand(state, kCommandPresetBase + 1);
    EXPECT_EQ(state.activePresetId, builtinPresets()[1].id);
    EXPECT_EQ(blockRecord(), toSharedRecord(builtinPresets()[1].config));
    EXPECT_TRUE(window.posts.empty());
    onTrayCommand(state, kCommandPresetBase + 99);
    EXPECT_EQ(state.activePresetId, builtinPresets()[1].id);

    // Bypass toggles, publishes, keeps the active preset, and shows its check mark.
    onTrayCommand(state, kCommandBypass);
    EXPECT_TRUE(trayMenu(state)[1].checked);
    EXPECT_TRUE(fromSharedRecord(blockRecord()).output.bypass);
    EXPECT_EQ(state.activePresetId, builtinPresets()[1].id);
    onTrayCommand(state, kCommandBypass);
    EXPECT_FALSE(trayMenu(state)[1].checked);

    // Names a later start may send.
    EXPECT_EQ(trayCommandForName("show"), kCommandOpen);
    EXPECT_EQ(trayCommandForName("bypass"), kCommandBypass);
    EXPECT_EQ(trayCommandForName("setup-help"), kCommandSetupHelp);
    EXPECT_EQ(trayCommandForName("exit"), kCommandExit);
    EXPECT_EQ(trayCommandForName(builtinPresets()[4].id), kCommandPresetBase + 4);
    EXPECT_EQ(trayCommandForName("Show"), 0);

    onTrayCommand(state, kCommandSetupHelp);
    ASSERT_EQ(window.boxes.size(), 1u);
    EXPECT_EQ(window.boxes[0].caption, "Ostrel PRO Endpoint Setup");
    EXPECT_EQ(window.boxes[0].text,
              "To attach Ostrel PRO system-wide:\n\n1. Open a terminal as the administrator (root, or the user who "
              "owns the system root)\n2. Run:\n"
              "'/opt/ostrel/OstrelProConfigurator' attach --default --restart-audio\n\n"
              "To restore the original audio anytime:\n"
              "'/opt/ostrel/OstrelProConfigurator' detach --all --restart-audio");
    // A folder name is pasted into a shell as it stands: nothing in it is expanded or run.
    EXPECT_EQ(quotedCommandPath("/opt/it's $(here)/OstrelProConfigurator"),
              "'/opt/it'\\''s $(here)/OstrelProConfigurator'");
    EXPECT_EQ(configuratorPath("/"), "/OstrelProConfigurator");

    onTrayCommand(state, kCommandExit);
    EXPECT_TRUE(window.quitCalled);
}

// The page's menu runs the tray's commands through TRAY_COMMAND: the help box comes from the
// studio (one text for tray and page), and the page can end the studio.
TEST_F(StudioTest, PageRunsTrayCommands) {
    startLive();
    handleUiMessage(state, R"({"type":"TRAY_COMMAND","command":"setup-help"})");
    ASSERT_EQ(window.boxes.size(), 1u);
    EXPECT_EQ(window.boxes[0].text, setupHelpText(state.exeDirectory));
    for (const char* ignored : {R"({"type":"TRAY_COMMAND","command":"Exit"})", R"({"type":"TRAY_COMMAND","command":7})",
                                R"({"type":"TRAY_COMMAND"})"}) {
        handleUiMessage(state, ignored);
    }
    EXPECT_EQ(window.boxes.size(), 1u);
    EXPECT_FALSE(window.quitCalled);
    handleUiMessage(state, R"({"type":"TRAY_COMMAND","command":"exit"})");
    EXPECT_TRUE(window.quitCalled);
    EXPECT_FALSE(state.webViewLive);
}

TEST_F(StudioTest, ShowCloseAndReconnect) {
    startStudio(state);
    ASSERT_TRUE(openSharedState(reader, false, nullptr));
    showStudio(state);  // no page yet: the page is asked for, nothing else
    EXPECT_EQ(window.opens, 1);
    EXPECT_TRUE(state.windowShown);
    EXPECT_FALSE(window.timerRunning);
    EXPECT_FALSE(telemetryRequested(reader));

    onWebViewReady(state);
    EXPECT_TRUE(window.timerRunning);
    EXPECT_TRUE(telemetryRequested(reader));
    EXPECT_TRUE(window.posts.empty());  // the page asks with READY

    // Shown again while the page is live: the state is pushed.
    showStudio(state);
    EXPECT_EQ(window.opens, 1);
    EXPECT_EQ(window.postedTypes(), std::vector<std::string>{"STATE_SYNC"});

    onWindowClose(state);
    EXPECT_FALSE(state.windowShown);
    EXPECT_FALSE(state.webViewLive);
    EXPECT_FALSE(window.timerRunning);
    EXPECT_FALSE(telemetryRequested(reader));
    EXPECT_EQ(window.closes, 1);
    handleUiMessage(state, R"({"type":"READY"})");
    EXPECT_EQ(window.posts.size(), 1u);  // nothing goes out without a page

    onWebViewReady(state);
    EXPECT_TRUE(telemetryRequested(reader));
    onWindowDestroy(state);
    EXPECT_FALSE(telemetryRequested(reader));
    EXPECT_TRUE(window.quitCalled);
}
