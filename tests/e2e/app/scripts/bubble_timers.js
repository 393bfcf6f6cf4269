// Two schedules on one channel: only the second one's timer comes back.
window.VobbinPet.cancelTimer("launch");
const tokens = [];
const host = window.VobbinHost;
const receive = host.receive;
host.receive = (message) => {
  if (message && message.type === "timer" && message.channel === "bubble") tokens.push(message.token);
  return receive.call(host, message);
};
const post = (m) => window.webkit.messageHandlers.native.postMessage(m);
post({type: "schedule", channel: "bubble", token: 9001, delayMs: 150});
post({type: "schedule", channel: "bubble", token: 9002, delayMs: 150});
await new Promise((resolve) => setTimeout(resolve, 1200));
return {tokens};
