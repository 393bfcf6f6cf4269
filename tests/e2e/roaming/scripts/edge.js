// With a bottom dock: the floor, then a walk to its right end.
var trace = [];
var first = await roam('snapshot');
var placed = await roam('edge', { direction: 'right' });
var walking = await until(function (s) { return s.moving; }, 5000, trace);
var done = await until(function (s) { return !s.moving; }, 8000, trace);
return { first: first, placed: placed, walking: walking, done: done, trace: trace };
