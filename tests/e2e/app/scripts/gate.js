// No page can be embedded, and what an embedded frame posts never reaches the
// host. A page of ours as an iframe's document is refused by the page's
// policy; an empty frame (the only kind that can exist) running our bridge
// script posts with its own frame's identity: its ready gets no bootstrap and
// its schedule no timer, while the same schedule from the page itself does.
window.VobbinPet.cancelTimer("launch");
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const seen = [];
const host = window.VobbinHost;
const receive = host.receive;
host.receive = (message) => {
  if (message && message.type === "bootstrap") seen.push("bootstrap");
  if (message && message.type === "timer" && (message.token === 4242 || message.token === 7)) seen.push("timer:" + message.token);
  return receive.call(host, message);
};

const embedded = document.createElement("iframe");
embedded.src = "settings.html";
document.body.appendChild(embedded);

const frame = document.createElement("iframe");
document.body.appendChild(frame);
const script = frame.contentDocument.createElement("script");
script.src = "bridge.js";
const loaded = new Promise((resolve) => {
  script.onload = () => resolve(true);
  script.onerror = () => resolve(false);
});
frame.contentDocument.head.appendChild(script);
const frameBridge = (await loaded) ? frame.contentWindow.VobbinBridge : undefined;
const frameRan = !!frameBridge && frameBridge !== window.VobbinBridge;
if (frameRan) {
  frameBridge.post({type: "schedule", channel: "animation", token: 4242, delayMs: 10});
  frameBridge.post({type: "ready"});
}
await sleep(800);
window.VobbinBridge.post({type: "schedule", channel: "headTrack", token: 7, delayMs: 10});
await sleep(400);
let embeddedPage;
try {
  embeddedPage = embedded.contentWindow.location.href;
} catch (e) {
  embeddedPage = "unreadable";
}
return {embeddedPage, frameBase: window.VobbinFrameBase, frameExt: window.VobbinFrameExt, frameRan, seen};
