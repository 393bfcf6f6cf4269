// The head follows the host's offsets. An offset that comes a frame time
// after the last head frame, or less than one host step (1/60 s) before that,
// is shown at once, without a host timer; one that comes sooner waits for the
// page's headTrack timer, and then the newest offset is the one shown.
const img = document.getElementById("frame");
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
for (let waited = 0; img.hidden && waited < 10000; waited += 50) await sleep(50);
const host = window.VobbinHost;
const receive = host.receive;
let headTimers = 0;
host.receive = (message) => {
  if (message && message.type === "timer" && message.channel === "headTrack") headTimers++;
  return receive.call(host, message);
};
const pet = window.VobbinPet;
// The swaps an offset makes before the page goes back to its loop.
const swapsAt = (dx) => {
  const before = pet.headTrackSwaps;
  host.receive({type: "cursorTrack", active: true, dx, dy: 0, dist: 0.5, headDist: 0.5});
  return pet.headTrackSwaps - before;
};
const rows = {};
rows.first = swapsAt(0);
await sleep(120);
rows.aFrameTimeLater = swapsAt(40);
await sleep(70);  // 13 ms short of the frame time: within one host step
rows.aStepEarly = swapsAt(80);
rows.atOnceAfter = swapsAt(-40);
rows.andAnother = swapsAt(-80);
const timersBefore = headTimers;
const before = pet.headTrackSwaps;
await sleep(500);
rows.waitedSwaps = pet.headTrackSwaps - before;
rows.waitedForATimer = headTimers - timersBefore === 1 && timersBefore === 0;
// (-80, 0): column round(-80 / 120 * 7) + 7 = 2 of row 7, cell 107.
rows.showsTheNewest = /head-track-stand-20261204-frames\/0107\.[a-z]+$/.test(img.getAttribute("src") || "");
host.receive({type: "cursorTrack", active: false});
return rows;
