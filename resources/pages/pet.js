// The pet page: keeps the companion state and the cat's daily rhythm, draws
// the cat and talks to the host through the VobbinHost channel.
(function () {
  'use strict';
  var bridge = window.VobbinBridge;
  var host = bridge.channel('VobbinHost');
  var post = bridge.post;

  var DEFAULT_CONFIG = { name: 'Vobbin', sleepAt: '23:00', wakeAt: '07:00', scale: 1 };
  var DEFAULT_DIALOGUE = { greeting: '喵～我在这里陪你。', goodnight: '困了，明天见～', morning: '早上好！' };

  var state = {
    config: Object.assign({}, DEFAULT_CONFIG),
    dialogue: Object.assign({}, DEFAULT_DIALOGUE),
    life: { bornAt: Date.now(), lastSeenAt: Date.now(), visits: 0 },
    reminders: [],
    devMode: false,
    roamEnabled: true,
    quietToday: false,
    hidden: false,
    suspended: false,
    nightLocked: false,
    sleepSinceAt: 0,
    sleepWakeAt: 0,
    booted: false
  };

  // Page timers run by the host: one per channel, the newest token wins.
  var timerTokens = {};
  var timerActions = {};
  var nextToken = 1;
  function schedule(channel, delayMs, action) {
    var token = nextToken++;
    timerTokens[channel] = token;
    timerActions[channel] = action;
    post({ type: 'schedule', channel: channel, token: token, delayMs: delayMs });
  }
  function cancelTimer(channel) {
    delete timerTokens[channel];
    delete timerActions[channel];
    post({ type: 'cancelTimer', channel: channel });
  }
  host.on('timer', function (m) {
    if (timerTokens[m.channel] !== m.token) return;
    var action = timerActions[m.channel];
    delete timerTokens[m.channel];
    delete timerActions[m.channel];
    if (action) action();
  });

  // --- drawing ---
  var bubble = document.getElementById('bubble');
  var eyes = document.getElementById('eyes');

  function say(text, ms) {
    if (state.quietToday && !state.devMode) return;
    bubble.textContent = text;
    bubble.hidden = false;
    reportBubble();
    schedule('bubble', ms || 4000, function () {
      bubble.hidden = true;
      reportBubble();
    });
  }
  function rectOf(element) {
    var r = element.getBoundingClientRect();
    return { left: r.left, top: r.top, width: r.width, height: r.height };
  }
  function reportBubble() {
    post({ type: 'bubbleVisibility', visible: !bubble.hidden, rect: rectOf(bubble) });
  }

  // The cat plays frame packs: one image whose source is swapped at the
  // pack's rate through the host's "animation" timer, so nothing is drawn
  // while the host holds the page's timers (hidden or suspended). Until the
  // first frame loads, a placeholder cat blinks instead.
  //
  // A resting pack is a row of small moves of `move` frames, each starting on
  // the same rest pose: the cat holds still on a move's first frame for a
  // while, plays the move, and rests again on the next one's first frame.
  // Without a GPU every swap costs the engine a few milliseconds, so a cat
  // that never stops costs about a tenth of a core; resting keeps it near a
  // fortieth, and a resting cat does sit mostly still.
  var FRAME_MS = 83;  // 12 frames a second
  var PACKS = {
    idle: { dir: 'idle-frames/', count: 240, move: 8, restMs: [7000, 13000],
            name: function (i) { return 'quiet-' + pad(i, 3); } },
    sleep: { dir: 'bed-preview-20261108-frames/', count: 100, move: 20, restMs: [15000, 30000],
             name: function (i) { return pad(i, 6); } }
  };
  var frameImage = document.getElementById('frame');
  var placeholder = document.getElementById('placeholder');
  var framesReady = false;
  var framePack = null;
  var frameIndex = 0;
  var animating = false;

  function pad(n, width) {
    var text = String(n);
    while (text.length < width) text = '0' + text;
    return text;
  }
  function frameBase() { return typeof window.VobbinFrameBase === 'string' ? window.VobbinFrameBase : ''; }
  function frameExt() { return typeof window.VobbinFrameExt === 'string' ? window.VobbinFrameExt : '.png'; }
  function frameUrl(pack, i) { return frameBase() + pack.dir + pack.name(i) + frameExt(); }
  function currentPack() { return state.nightLocked ? PACKS.sleep : PACKS.idle; }
  function restDelay(pack) {
    return pack.restMs[0] + Math.floor(Math.random() * (pack.restMs[1] - pack.restMs[0]));
  }

  function probeFrames() {
    var probe = new Image();
    probe.onload = function () {
      framesReady = true;
      // The placeholder gives way once the first frame has its picture.
      frameImage.onload = function () {
        frameImage.onload = null;
        placeholder.style.display = 'none';
        frameImage.hidden = false;
      };
      framePack = currentPack();
      frameIndex = 0;
      showFrame(framePack, frameIndex);
      animating = active();
      if (animating) schedule('animation', restDelay(framePack), step);
    };
    probe.onerror = function () {
      // The data copy may still be seeding; look again a little later.
      if (!framesReady) schedule('runTransition', 5000, probeFrames);
    };
    probe.src = frameUrl(PACKS.idle, 0);
  }

  // The next frame is loaded one swap ahead, so a swap never waits on a load.
  var ahead = null;
  function showFrame(pack, i) {
    frameImage.src = frameUrl(pack, i);
    ahead = new Image();
    ahead.src = frameUrl(pack, (i + 1) % pack.count);
  }

  function active() { return !state.hidden && !state.suspended; }
  function step() {
    if (!active()) { animating = false; return; }
    animating = true;
    if (framesReady) {
      var pack = currentPack();
      if (pack !== framePack) {
        // Night fell or ended: the new pack starts on its rest pose.
        framePack = pack;
        frameIndex = 0;
      } else {
        frameIndex = (frameIndex + 1) % pack.count;
      }
      showFrame(pack, frameIndex);
      schedule('animation', frameIndex % pack.move === 0 ? restDelay(pack) : FRAME_MS, step);
      return;
    }
    var closedFor = state.nightLocked ? 2600 : 140;
    eyes.classList.add('blink');
    schedule('animation', closedFor, function () {
      eyes.classList.remove('blink');
      schedule('animation', 2600 + Math.floor(Math.random() * 2400), step);
    });
  }
  // Ends the rest at once: the next move starts now.
  function move() {
    if (framesReady && active() && frameIndex % framePack.move === 0) step();
  }
  // Night falls or ends at once, not after the rest.
  function followRhythm() {
    if (framesReady && active() && framePack !== currentPack()) step();
  }
  function ensureAnimating() { if (!animating && active()) step(); }

  // --- the daily rhythm ---
  function minutesOf(text, fallback) {
    var m = /^(\d{1,2}):(\d{2})$/.exec(String(text || ''));
    if (!m) return fallback;
    var h = Number(m[1]), min = Number(m[2]);
    if (h > 23 || min > 59) return fallback;
    return h * 60 + min;
  }
  // The sleep window around `now`: the last start of sleep and the wake that follows it.
  function sleepWindow(now) {
    var sleepMin = minutesOf(state.config.sleepAt, 23 * 60);
    var wakeMin = minutesOf(state.config.wakeAt, 7 * 60);
    var day = new Date(now);
    day.setHours(0, 0, 0, 0);
    var best = null;
    for (var offset = -1; offset <= 0; offset++) {
      var start = new Date(day.getTime());
      start.setDate(start.getDate() + offset);
      start.setHours(0, sleepMin, 0, 0);
      var wake = new Date(start.getTime());
      if (wakeMin <= sleepMin) wake.setDate(wake.getDate() + 1);
      wake.setHours(0, wakeMin, 0, 0);
      if (start.getTime() <= now) best = { since: start.getTime(), wake: wake.getTime() };
    }
    return best || { since: 0, wake: 0 };
  }
  function updateRhythm(now) {
    var w = sleepWindow(now);
    var locked = w.since <= now && now < w.wake;
    var changed = locked !== state.nightLocked || w.since !== state.sleepSinceAt;
    state.nightLocked = locked;
    state.sleepSinceAt = w.since;
    state.sleepWakeAt = w.wake;
    return changed;
  }

  function statusPayload() {
    return {
      postureState: state.nightLocked ? 'sleep' : 'stand',
      liveActivity: state.nightLocked ? 'sleeping' : 'idle',
      phase: { label: state.nightLocked ? '夜间休息' : '白天陪伴' },
      nightLocked: state.nightLocked,
      sleepSinceAt: state.sleepSinceAt,
      sleepWakeAt: state.sleepWakeAt,
      quietToday: state.quietToday,
      roamEnabled: state.roamEnabled,
      remindersCount: state.reminders.length,
      config: state.config,
      dialogue: state.dialogue
    };
  }
  function sendStatus() { post({ type: 'status', payload: statusPayload() }); }

  function companionDocument() {
    return { schemaVersion: 1, config: state.config, dialogue: state.dialogue, life: state.life };
  }
  function save() { post({ type: 'save', payload: companionDocument() }); }

  function isCompanion(doc) {
    return doc && doc.schemaVersion === 1 && doc.config && typeof doc.config === 'object' &&
      !Array.isArray(doc.config) && doc.life && typeof doc.life === 'object' && !Array.isArray(doc.life);
  }

  // --- messages from the host ---
  host.on('bootstrap', function (m) {
    var candidates = Array.isArray(m.candidates) ? m.candidates : [];
    for (var i = 0; i < candidates.length; i++) {
      if (isCompanion(candidates[i])) {
        state.config = Object.assign({}, DEFAULT_CONFIG, candidates[i].config);
        if (candidates[i].dialogue && typeof candidates[i].dialogue === 'object') {
          state.dialogue = Object.assign({}, DEFAULT_DIALOGUE, candidates[i].dialogue);
        }
        state.life = Object.assign({}, state.life, candidates[i].life);
        post({ type: 'acceptedStore', index: i });
        break;
      }
    }
    state.life.visits = (Number(state.life.visits) || 0) + 1;
    state.life.lastSeenAt = Date.now();
    updateRhythm(Date.now());
    save();
    sendStatus();
    if (!state.booted) {
      state.booted = true;
      schedule('launch', 1200, function () {
        say(state.nightLocked ? state.dialogue.goodnight : state.dialogue.greeting, 4000);
      });
    }
    probeFrames();
    ensureAnimating();
  });
  host.on('remindersState', function (m) { state.reminders = Array.isArray(m.items) ? m.items : []; });
  host.on('devMode', function (m) { state.devMode = m.enabled === true; });
  host.on('roamEnabled', function (m) { state.roamEnabled = m.enabled === true; });
  host.on('saveError', function () { say('保存失败了，稍后再试试。', 3000); });
  host.on('getStatus', sendStatus);
  host.on('quiet', function (m) {
    state.quietToday = m.today === true;
    sendStatus();
  });
  host.on('unmute', function () {
    state.quietToday = false;
    sendStatus();
  });
  host.on('openDemo', function () { say('看我的新动作！', 3000); });
  host.on('applySettings', function (m) {
    var payload = m.payload || {};
    if (payload.config && typeof payload.config === 'object') {
      state.config = Object.assign({}, DEFAULT_CONFIG, payload.config);
    }
    if (payload.dialogue && typeof payload.dialogue === 'object') {
      state.dialogue = Object.assign({}, DEFAULT_DIALOGUE, payload.dialogue);
    }
    updateRhythm(Date.now());
    save();
    sendStatus();
    followRhythm();
    post({ type: 'settingsResult', ok: true, message: '配置已应用。' });
  });
  host.on('tick', function (m) {
    var s = m.snapshot || {};
    state.hidden = s.hidden === true;
    state.suspended = s.suspended === true;
    if (typeof s.now === 'number' && updateRhythm(s.now)) {
      sendStatus();
      followRhythm();
    }
    if (!active()) animating = false;
    if (s.resumed === true || active()) ensureAnimating();
  });

  // --- walks: the host moves the panel, the page plays the walk ---
  // Every roamStop is answered with roamStopped once its stop has played,
  // also for a walk this page never showed: the host may keep the panel out
  // of sight until then.
  (function walks() {
    var STOP_MS = 320;
    var canvas = document.getElementById('canvas');
    var shown = null;  // the walk being played: { sequence, direction }
    var owedStops = [];
    function isSequence(v) { return typeof v === 'number' && v >= 0 && Math.floor(v) === v; }
    function endWalk() {
      if (!shown) return;
      shown = null;
      canvas.style.transform = '';
    }
    function answerStops() {
      var owed = owedStops;
      owedStops = [];
      endWalk();
      for (var i = 0; i < owed.length; i++) post({ type: 'roamStopped', sequence: owed[i] });
    }
    function readyAgain() {
      if (state.roamEnabled && active()) post({ type: 'roamReady' });
    }
    host.on('roamStart', function (m) {
      if (!isSequence(m.sequence)) return;
      endWalk();
      // Unacknowledged, the host gives the walk up by itself.
      if (!state.roamEnabled || !active()) return;
      shown = { sequence: m.sequence, direction: m.direction === 'left' ? 'left' : 'right' };
      // The cat is drawn facing right. The panel's motion is the walk: no
      // frames are played for it (each swap costs both processes).
      canvas.style.transform = shown.direction === 'left' ? 'scaleX(-1)' : '';
      post({ type: 'roamAck', sequence: m.sequence });
    });
    host.on('roamStop', function (m) {
      if (!isSequence(m.sequence)) return;
      owedStops.push(m.sequence);
      // One timer answers every stop owed so far.
      schedule('roamStop', m.immediate === true ? 0 : STOP_MS, answerStops);
    });
    host.on('roamNowRequest', function () {
      if (state.roamEnabled && active()) post({ type: 'roamReady', now: true });
    });
    // What other messages mean for a walk: they keep their own handlers.
    var receive = host.receive;
    host.receive = function (m) {
      receive(m);
      if (!m || typeof m.type !== 'string') return;
      switch (m.type) {
        case 'roamEnabled':
          if (m.enabled !== true) endWalk();
          break;
        case 'dragStart':
          endWalk();
          break;
        case 'dragEnd':
        case 'petClick':
          readyAgain();
          break;
        case 'petContextMenu':
        case 'openDemo':
          endWalk();
          readyAgain();
          break;
        case 'tick': {
          var s = m.snapshot || {};
          if (!active()) endWalk();
          if (s.resumed === true) {
            // A stop timer cancelled while away is answered now.
            if (owedStops.length) answerStops();
            readyAgain();
          }
          break;
        }
      }
    };
  })();

  window.VobbinPet = { state: state, schedule: schedule, cancelTimer: cancelTimer, say: say, move: move, readyPostedAt: 0 };

  window.VobbinPet.readyPostedAt = Date.now();
  post({ type: 'ready' });
})();
