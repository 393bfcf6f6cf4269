// Records what the host sends the pet page while the driver works the
// pointer through XTest, and ends once a click on the cat follows a drag
// (or after 60 s). A capture tells the driver that it listens.
const host = window.VobbinHost;
const receive = host.receive;
const seen = [];
host.receive = (message) => {
  if (message && ["petClick", "petContextMenu", "dragStart", "dragMove", "dragEnd"].includes(message.type)) {
    seen.push(message);
  }
  return receive.call(host, message);
};
const post = (m) => window.webkit.messageHandlers.native.postMessage(m);
// A one-pixel PNG: the file it leaves is the driver's signal.
const pixel = "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAQAAAC1HAwCAAAAC0lEQVR42mNkYAAAAAYAAjCB0C8AAAAASUVORK5CYII=";
post({type: "captureFrame", name: "listening", index: 0, png: pixel});
const started = Date.now();
const done = () => {
  const drag = seen.findIndex((m) => m.type === "dragEnd");
  return drag >= 0 && seen.slice(drag + 1).some((m) => m.type === "petClick");
};
while (!done() && Date.now() - started < 60000) {
  await new Promise((resolve) => setTimeout(resolve, 100));
}
return {seen, viewport: [window.innerWidth, window.innerHeight]};
