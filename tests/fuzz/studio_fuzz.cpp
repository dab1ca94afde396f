// Fuzz target of the page's channel: the first byte chooses the way in.
//   0: the rest is one page message for handleUiMessage.
//   1: the rest is the byte stream a page sends after the WebSocket handshake (masked frames); the
//      server side reads it message by message as the page server does (frames collected by the
//      MessageAssembler up to its limit) and hands every text message to handleUiMessage.
// Invariants after every message: the configuration is normalised, and every text for the page is
// valid UTF-8 and parses as JSON.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <boost/beast/_experimental/test/stream.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "page_server/page_server.h"
#include "common/json.h"
#include "studio/studio.h"
#include "common/utf8.h"

namespace {

using namespace ostrel;

class CheckingWindow : public StudioWindow {
public:
    void openUi() override {}
    void closeUi() override {}
    void postToUi(std::string_view text) override { check(text); }
    void postTelemetryToUi(std::string_view text) override { check(text); }
    void startTelemetryTimer() override {}
    void stopTelemetryTimer() override {}
    void postExportRequest() override {}
    void postImportRequest() override {}
    void quit() override {}
    void messageBox(std::string_view, std::string_view, MessageIcon) override {}
    void chooseSaveFile(const std::string&, const std::vector<FileFilter>&, std::string_view, PathCallback done) override {
        done(std::nullopt);
    }
    void chooseOpenFile(const std::vector<FileFilter>&, PathCallback done) override { done(std::nullopt); }

private:
    static void check(std::string_view text) {
        JsonValue value;
        if (!isValidUtf8(text) || !parseJson(text, value) || !value.isObject()) std::abort();
    }
};

StudioState& studio() {
    static CheckingWindow window;
    static StudioState state = [] {
        StudioState s;
        s.window = &window;
        s.webViewLive = true;
        s.exeDirectory = "/opt/ostrel";
        // Saves fail at once: the fuzzer must not write files.
        s.customPresetsPath = "/nonexistent-ostrel-fuzz/custom_presets.json";
        s.log = [](std::string_view) {};
        s.clockMs = [] { return std::uint64_t{1700000000000}; };
        return s;
    }();
    return state;
}

void handle(std::string_view text) {
    StudioState& state = studio();
    handleUiMessage(state, text);
    if (!(state.config == normalizeConfig(state.config))) std::abort();
    if (state.customPresets.size() > kCustomPresetLimit) std::abort();
}

void readFrames(std::string_view bytes) {
    namespace beast = boost::beast;
    namespace websocket = beast::websocket;
    boost::asio::io_context ioc;
    beast::test::stream client(ioc);
    websocket::stream<beast::test::stream> server(ioc);
    server.next_layer().connect(client);
    server.next_layer().append(
        "GET /ws HTTP/1.1\r\nHost: 127.0.0.1:1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
    beast::error_code ec;
    server.accept(ec);
    if (ec) std::abort();
    server.read_message_max(0);
    server.next_layer().append(std::string(bytes));
    client.close();
    page_server::MessageAssembler assembler(page_server::kMaxPageMessageBytes);
    char chunk[4096];
    for (;;) {
        const std::size_t n = server.read_some(boost::asio::buffer(chunk), ec);
        if (ec) break;
        assembler.append(std::string_view(chunk, n));
        if (server.is_message_done()) {
            const std::string text = assembler.take();
            if (text.size() > page_server::kMaxPageMessageBytes + 1) std::abort();
            if (server.got_text()) handle(text);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    if (data[0] % 2 == 0) {
        handle(rest);
    } else {
        readFrames(rest);
    }
    return 0;
}
