// A message nested 30,000 levels is dropped before it is parsed, and the host
// answers the next message at once. (Turning such a value into JSON takes the
// page itself seconds; the clock starts when its posts have returned.)
window.VobbinPet.cancelTimer("launch");
const post = (m) => window.webkit.messageHandlers.native.postMessage(m);
let deep = {};
for (let i = 0; i < 30000; i++) deep = {a: deep};
const seen = [];
let answeredAt = 0;
const host = window.VobbinHost;
const receive = host.receive;
host.receive = (message) => {
  if (message && (message.type === "remindersState" || message.type === "saveError")) seen.push(message.type);
  if (message && message.type === "timer" && message.token === 99) answeredAt = performance.now();
  return receive.call(host, message);
};
post({type: "remindersSave", items: [deep]});
post({type: "save", payload: {schemaVersion: 1, config: {}, life: deep}});
const sentAt = performance.now();
post({type: "schedule", channel: "bubble", token: 99, delayMs: 0});
for (let waited = 0; !answeredAt && waited < 5000; waited += 20) {
  await new Promise((resolve) => setTimeout(resolve, 20));
}
await new Promise((resolve) => setTimeout(resolve, 300));
return {answeredWithinASecond: answeredAt > 0 && answeredAt - sentAt < 1000, repliesToTheDeepMessages: seen};
