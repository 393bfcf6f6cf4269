// Records the host's ticks while the driver hides and shows the pet and the
// machine sleeps, locks and blanks: the first tick, then each one whose
// hidden or suspended state changed or that says it resumed. Each recorded
// tick leaves a capture file (tick/000.png, ...) for the driver to wait on;
// returns after nine.
const host = window.VobbinHost;
const receive = host.receive;
const ticks = [];
let last = null;
host.receive = (message) => {
  if (message && message.type === "tick") {
    const s = message.snapshot;
    if (!last || s.resumed || s.hidden !== last.hidden || s.suspended !== last.suspended) {
      ticks.push({hidden: s.hidden, suspended: s.suspended, resumed: s.resumed});
      window.webkit.messageHandlers.native.postMessage(
          {type: "captureFrame", name: "tick", index: ticks.length - 1, png: "data:image/png;base64,AAAA"});
    }
    last = s;
  }
  return receive.call(host, message);
};
const deadline = Date.now() + 90000;
while (ticks.length < 9 && Date.now() < deadline) await new Promise((resolve) => setTimeout(resolve, 50));
return {ticks};
