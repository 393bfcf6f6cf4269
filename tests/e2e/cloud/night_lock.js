// The night lock begins and ends through two statuses the pet page posts;
// its own rhythm stays awake (the companion file's sleep window is far from
// now). Returns the sleep window it reported.
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const now = Date.now();
const night = {sleepSinceAt: now - 3600e3, sleepWakeAt: now + 7 * 3600e3};
const status = (locked) => ({type: "status", payload: Object.assign({
  nightLocked: locked,
  liveActivity: locked ? "sleeping" : "idle",
  phase: {label: locked ? "夜间休息" : "白天陪伴"}
}, night)});

window.VobbinBridge.post(status(true));
await sleep(1500);
window.VobbinBridge.post(status(false));
// The wake-up chain: schedule, check, then the history's four requests.
await sleep(4000);
return night;
