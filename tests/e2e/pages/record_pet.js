// Opens the settings and chat windows and records what reaches the pet page
// while the harness works in them. The harness talks to this script through
// the preview tab's bubble field: its words reach the pet page as `debug`
// messages ("e2e:night" starts the night, "e2e:done" ends the recording).
const MARK = "正在端到端测试里敲键盘";
const kept = ["getStatus", "applySettings", "previewScale", "reminderPreview", "debug", "previewAction"];
const got = {marker: MARK, types: [], ended: false};
for (const type of kept) got[type] = [];
let end;
const ended = new Promise((resolve) => { end = resolve; });

// The cat's live activity, with blanks the host trims away.
window.__vobbin.liveActivity = () => "  " + MARK + "\n";

const pad = (n) => String(n).padStart(2, "0");
const clock = (date) => pad(date.getHours()) + ":" + pad(date.getMinutes());
function startNight() {
  // The night lock follows on the next tick.
  const now = Date.now();
  window.VobbinPet.state.config.sleepAt = clock(new Date(now - 3600e3));
  window.VobbinPet.state.config.wakeAt = clock(new Date(now + 3 * 3600e3));
}

const host = window.VobbinHost;
const receive = host.receive;
host.receive = (message) => {
  if (message && kept.includes(message.type)) {
    got.types.push(message.type);
    got[message.type].push(message);
    if (message.type === "debug" && message.bubble === "e2e:night") startNight();
    if (message.type === "debug" && message.bubble === "e2e:done") end(true);
  }
  return receive.call(host, message);
};

window.VobbinBridge.post({type: "settings"});
window.VobbinBridge.post({type: "openChat"});
got.ended = await Promise.race([ended, new Promise((resolve) => setTimeout(() => resolve(false), 240000))]);
got.nightLocked = window.VobbinPet.state.nightLocked;
return got;
