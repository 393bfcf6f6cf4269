// Messages from an embedded frame never reach the host: a ready posted by an
// iframe must not produce a bootstrap, and an iframe's schedule gets no timer.
window.VobbinPet.cancelTimer("launch");
const seen = [];
const host = window.VobbinHost;
const receive = host.receive;
host.receive = (message) => {
  if (message && message.type === "bootstrap") seen.push("bootstrap");
  if (message && message.type === "timer" && (message.token === 4242 || message.token === 7)) seen.push("timer:" + message.token);
  return receive.call(host, message);
};
const frame = document.createElement("iframe");
frame.srcdoc = "<script>window.webkit.messageHandlers.native.postMessage({type:'schedule',channel:'animation',token:4242,delayMs:10});window.webkit.messageHandlers.native.postMessage({type:'ready'});<\/script>";
document.body.appendChild(frame);
await new Promise((resolve) => setTimeout(resolve, 800));
window.webkit.messageHandlers.native.postMessage({type: "schedule", channel: "headTrack", token: 7, delayMs: 10});
await new Promise((resolve) => setTimeout(resolve, 400));
return {seen, frameBase: window.VobbinFrameBase, frameExt: window.VobbinFrameExt};
