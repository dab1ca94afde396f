// The page's one channel to the studio. Inside the studio's own web view (window.chrome.webview)
// messages go through the web view; in a browser they go over the studio's WebSocket, with
// reconnection with backoff. The same page therefore runs in both hosts.
//
// How the browser's page is let in: the studio serves everything below a secret path,
// http://127.0.0.1:<port>/<secret>/, and nothing outside it; there is no cookie and no token in a
// query. The page's files load relative to its own address and the socket is "ws" beside it
// (ws://127.0.0.1:<port>/<secret>/ws), so the secret is sent only to the server it came from; the
// studio's responses ask for no Referer, so links, redirects and subresources that lead elsewhere do
// not carry it. The studio keeps its secret and port in the user's private runtime folder and takes
// both again when it is started again on that port, so a page left open reconnects to the restarted
// studio at the same address; a studio that has to take another port makes a new secret, and the old
// page then cannot come back (it must be opened anew). The desktop's browser is opened on a private
// redirect file in that folder, never on the address itself, so the secret is on no command line.
//
//   const bridge = createBridge({ onMessage(obj) {...}, onStatus(status) {...} });
//   bridge.post({ type: "REQUEST_STATE" });
//   bridge.close();
//
// onStatus receives "connecting", "open" or "closed", and with "closed" { code, final }: the close
// code and whether the bridge gives up. READY is posted by the bridge itself each time a connection
// opens, so the studio answers with STATE_SYNC. Messages posted while no connection is open are
// dropped (the next READY brings the state anyway).
//
// Only a page replaced by another (close code 4000) stays closed. A studio that ended (it closes
// with 1000 when it exits, or just goes away) may be started again at the same address, so the
// bridge keeps trying, at most every few seconds.
const FINAL_CLOSE_CODES = new Set([4000]);
const FIRST_RETRY_MS = 250;
const LONGEST_RETRY_MS = 5000;

export function createBridge({ onMessage = () => {}, onStatus = () => {} } = {}) {
  const webview = window.chrome && window.chrome.webview;
  if (webview) return webViewBridge(webview, onMessage, onStatus);
  return socketBridge(onMessage, onStatus);
}

function webViewBridge(webview, onMessage, onStatus) {
  const listener = (event) => {
    if (event.data && typeof event.data === "object") onMessage(event.data);
  };
  webview.addEventListener("message", listener);
  onStatus("open");
  webview.postMessage({ type: "READY" });
  return {
    post(obj) {
      webview.postMessage(obj);
    },
    close() {
      webview.removeEventListener("message", listener);
      onStatus("closed");
    },
  };
}

function socketBridge(onMessage, onStatus) {
  // The socket beside the page, below the same secret path.
  const socketUrl = new URL("ws", window.location.href);
  socketUrl.protocol = window.location.protocol === "https:" ? "wss:" : "ws:";
  socketUrl.search = "";
  socketUrl.hash = "";
  const url = socketUrl.href;
  let socket = null;
  let stopped = false;
  let retryMs = FIRST_RETRY_MS;
  let retryTimer = null;

  function connect() {
    retryTimer = null;
    onStatus("connecting");
    const ws = new WebSocket(url);
    socket = ws;
    ws.addEventListener("open", () => {
      retryMs = FIRST_RETRY_MS;
      onStatus("open");
      ws.send(JSON.stringify({ type: "READY" }));
    });
    ws.addEventListener("message", (event) => {
      if (typeof event.data !== "string") return;
      let message;
      try {
        message = JSON.parse(event.data);
      } catch {
        return;
      }
      if (message && typeof message === "object") onMessage(message);
    });
    ws.addEventListener("close", (event) => {
      if (socket === ws) socket = null;
      const final = stopped || FINAL_CLOSE_CODES.has(event.code);
      onStatus("closed", { code: event.code, final });
      if (final) return;
      retryTimer = setTimeout(connect, retryMs);
      retryMs = Math.min(retryMs * 2, LONGEST_RETRY_MS);
    });
  }

  connect();
  return {
    post(obj) {
      if (socket && socket.readyState === WebSocket.OPEN) socket.send(JSON.stringify(obj));
    },
    close() {
      stopped = true;
      if (retryTimer) clearTimeout(retryTimer);
      if (socket) socket.close(1000);
      socket = null;
    },
  };
}
