// For the walking benchmark's baseline: roaming switched off, the same minute
// without a walk.
await roam('toggle');
await sleep(66 * 1000);
return { last: brief(await roam('snapshot')) };
