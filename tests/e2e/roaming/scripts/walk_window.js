// Onto a window's top, walk now; the driver moves or closes the window once
// the panel walks, and the cat must end on the floor, shown again.
var trace = [];
var onWindow = await roam('window');
await roam('now');
var walking = await until(function (s) { return s.moving; }, 8000, trace);
var floor = await until(function (s) { return s.surfaceID === 'bottom' && !s.moving; }, 10000, trace);
// The driver looks at the panel meanwhile; the next walk waits at least 20 s.
await sleep(1500);
return { onWindow: onWindow, walking: walking, floor: floor, last: await roam('snapshot'), trace: trace };
