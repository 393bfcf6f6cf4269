// For the idle figures: roaming on, no command; the cat waits between walks
// (and may walk once the wait has passed).
await sleep(70 * 1000);
return { last: brief(await roam('snapshot')) };
