// For the walking benchmark: walks the floor from end to end and back for
// about a minute, asking the host as little as it can (one command per walk,
// then a sleep as long as the walk and its stop). Answers how many walks
// started.
var end = Date.now() + 66 * 1000;
var walks = 0;
var direction = 'right';
while (Date.now() < end) {
  var placed = await roam('edge', { direction: direction });
  await sleep(direction === 'right' ? 3700 : 3100);
  var after = await roam('snapshot');
  if (placed && after && after.sequence > placed.sequence) walks++;
  direction = direction === 'right' ? 'left' : 'right';
}
return { walks: walks, last: brief(await roam('snapshot')) };
