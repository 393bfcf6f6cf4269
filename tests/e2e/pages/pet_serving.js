// What the pet page serves the settings and chat pages, in the real engine:
// the live activity the host asks for before a chat turn, applied and
// imported settings (known members only, typed and clamped, all or
// nothing), the scale and reminder previews and the developer bubble.
const pet = window.VobbinPet;
const host = window.VobbinHost;
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const out = {};
// The launch greeting would otherwise take the bubble from the previews.
pet.cancelTimer("launch");

const activity = window.__vobbin.liveActivity();
out.activityIsText = typeof activity === "string" && activity.trim().length > 0;

function apply(payload) {
  host.receive({type: "applySettings", payload});
  const r = pet.lastSettingsResult();
  return {ok: r.ok, text: r.ok ? r.message : r.error, config: Object.assign({}, pet.state.config),
          greeting: pet.state.dialogue.greeting};
}
out.applied = apply({config: {name: "  小橘  ", sleepAt: "22:30", wakeAt: "7:05", scale: 3, color: "red"}});
out.mistyped = apply({config: {scale: "big", name: "不该生效"}});
out.badTime = apply({config: {wakeAt: "25:00"}});
out.nothingKnown = apply({theme: "dark"});
out.imported = apply({schemaVersion: 1, config: {scale: 0.5}, dialogue: {greeting: "嗨！", extra: 1}});
out.dialogueMistyped = apply({dialogue: {greeting: 5}});

const canvas = document.getElementById("canvas");
host.receive({type: "previewScale", scale: 1.5});
out.previewed = canvas.style.width;
host.receive({type: "previewScale", reset: true});
out.reset = canvas.style.width;

const bubble = document.getElementById("bubble");
host.receive({type: "reminderPreview", item: {title: "喝水", bubble: "该喝水啦"}});
await sleep(50);
out.reminderBubble = bubble.hidden ? null : bubble.textContent;
host.receive({type: "debug", bubble: "调试一下"});
await sleep(50);
out.debugBubble = bubble.hidden ? null : bubble.textContent;
out.activityWhileTalking = window.__vobbin.liveActivity();
return out;
