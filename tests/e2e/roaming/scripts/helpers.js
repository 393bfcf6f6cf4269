// Shared by the roaming scripts (the body of the self-test's async function).
var latestState = null;
window.VobbinHost.on('roamTestState', function (m) { latestState = m; });
function sleep(ms) { return new Promise(function (resolve) { setTimeout(resolve, ms); }); }
// Sends one roamTest command and waits (at most 1 s) for the state it answers with.
async function roam(command, args) {
  latestState = null;
  var message = Object.assign({ type: 'roamTest', command: command }, args || {});
  window.webkit.messageHandlers.native.postMessage(message);
  for (var i = 0; i < 100 && !latestState; i++) await sleep(10);
  return latestState;
}
function brief(s) {
  return s && { pawX: s.pawX, pawY: s.pawY, moving: s.moving, surfaceID: s.surfaceID, sequence: s.sequence };
}
// Polls the state every 40 ms until `done` holds or `ms` have passed; the
// samples go to `trace` when given. Answers the last state, or null on a timeout.
async function until(done, ms, trace) {
  var end = Date.now() + ms;
  for (;;) {
    var s = await roam('snapshot');
    if (trace && s) trace.push(brief(s));
    if (s && done(s)) return s;
    if (Date.now() > end) return null;
    await sleep(40);
  }
}
