// The cat plays its pack: the frame image advances one frame at a time on
// the host's animation timer, stays in one pack folder, and never shows a
// frame without its picture.
const img = document.getElementById("frame");
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
for (let waited = 0; img.hidden && waited < 10000; waited += 50) await sleep(50);
const indexOf = (src) => Number((/(\d+)\.[a-z]+$/.exec(src) || [])[1]);
const folderOf = (src) => src.slice(0, src.lastIndexOf("/") + 1);
const seen = [];
let blankSamples = 0;
for (let i = 0; i < 60; i++) {
  await sleep(30);
  const src = img.getAttribute("src") || "";
  if (!(img.naturalWidth > 0)) blankSamples++;
  if (seen[seen.length - 1] !== src) seen.push(src);
}
let consecutive = true;
for (let i = 1; i < seen.length; i++) {
  const step = indexOf(seen[i]) - indexOf(seen[i - 1]);
  if (step !== 1 && indexOf(seen[i]) !== 0) consecutive = false;
}
return {
  advanced: seen.length >= 10,
  blankSamples,
  consecutive,
  onePack: seen.every((src) => folderOf(src) === folderOf(seen[0]) && folderOf(src) !== ""),
};
