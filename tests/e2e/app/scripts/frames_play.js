// The cat plays its pack: it rests on the first frame of a move, and a move
// advances the frame image one frame at a time on the host's animation timer
// to the next move's first frame, where it rests again. It stays in one pack
// folder and never shows a frame without its picture.
const img = document.getElementById("frame");
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
for (let waited = 0; img.hidden && waited < 10000; waited += 50) await sleep(50);
const indexOf = (src) => Number((/(\d+)\.[a-z]+$/.exec(src) || [])[1]);
const folderOf = (src) => src.slice(0, src.lastIndexOf("/") + 1);
let blankSamples = 0;
const sample = () => {
  if (!(img.naturalWidth > 0)) blankSamples++;
  return img.getAttribute("src") || "";
};

// Resting: the picture holds still.
const restFrame = sample();
let restedBefore = true;
for (let i = 0; i < 20; i++) {
  await sleep(30);
  if (sample() !== restFrame) restedBefore = false;
}

// One move, sampled until the picture has held still for half a second.
window.VobbinPet.move();
const seen = [restFrame];
let stillFor = 0;
for (let i = 0; i < 150 && stillFor < 500; i++) {
  await sleep(30);
  const src = sample();
  if (seen[seen.length - 1] !== src) {
    seen.push(src);
    stillFor = 0;
  } else {
    stillFor += 30;
  }
}
let consecutive = true;
for (let i = 1; i < seen.length; i++) {
  if (indexOf(seen[i]) - indexOf(seen[i - 1]) !== 1 && indexOf(seen[i]) !== 0) consecutive = false;
}
const first = indexOf(seen[0]), moved = seen.length - 1;
return {
  blankSamples,
  consecutive,
  movedAFewFrames: moved >= 6,
  onePack: seen.every((src) => folderOf(src) === folderOf(seen[0]) && folderOf(src) !== ""),
  restedBefore,
  restsAfter: stillFor >= 500,
  restsOnMoveStarts: moved > 0 && first % moved === 0,
};
