// Opens the chat window; once the host asks for the live activity of the
// first chat turn, the night lock begins. The harness ends the application
// when it is done; the script gives up after a minute by itself.
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
let asked;
const firstTurn = new Promise((resolve) => { asked = resolve; });
window.__vobbin.liveActivity = () => {
  asked();
  return "  typing in the e2e test\n";
};

window.VobbinBridge.post({type: "openChat"});
if (!await Promise.race([firstTurn.then(() => true), sleep(60000).then(() => false)])) return {night: false};
// After the turn has gone out with this activity.
await sleep(300);
const now = Date.now();
window.VobbinBridge.post({type: "status", payload: {
  nightLocked: true, liveActivity: "sleeping", phase: {label: "夜间休息"},
  sleepSinceAt: now - 3600e3, sleepWakeAt: now + 7 * 3600e3
}});
await sleep(60000);
return {night: true};
