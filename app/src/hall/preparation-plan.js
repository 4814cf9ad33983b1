// The room preparation's plan while "room.open" runs: a 45-second list of tasks laid out from
// the player's space (open the door, the lights, rugs, wall items, gear, furniture, tune, wait)
// and where it stands at any second. Pure.

export const TOTAL_S = 45;
const ITEM_SHARE_S = 26;
const MIN_S = 3;

const TASKS = [
  { key: 'door', label: '開門', say: '來～開門開門', dur: 5 },
  { key: 'lights', label: '開燈', say: '開關在哪…啊，找到了', dur: 5 },
  { key: 'rug', label: '鋪地毯', say: '地毯鋪平～', takes: (i) => i.layer === 'rug' },
  { key: 'wall', label: '掛牆飾', say: '歪了歪了…好，正了', takes: (i) => i.layer === 'wall' },
  { key: 'gear', label: '搬器材', say: '嘿咻～器材最重', takes: (i) => i.cat === '樂器' },
  { key: 'furniture', label: '擺家具', say: '坐的地方也要有', takes: () => true },
  { key: 'tune', label: '調音', say: '試個音～♪', dur: 5 },
  { key: 'wait', label: '等團員', say: null, dur: 4 },
];

/** Shares `total` by the counts; a task whose share would be under `minimum` gets exactly that. */
export function splitDurations(counts, total, minimum) {
  const out = counts.map(() => null);
  let left = total;
  for (;;) {
    const open = counts.map((c, i) => i).filter((i) => out[i] === null);
    const sum = open.reduce((a, i) => a + counts[i], 0);
    const small = open.filter((i) => (left * counts[i]) / sum < minimum);
    if (!small.length) {
      for (const i of open) out[i] = (left * counts[i]) / sum;
      return out;
    }
    for (const i of small) { out[i] = minimum; left -= minimum; }
  }
}

/** The stages for a layout [{id, x, y}] over the catalogue. */
export function planPreparation(layout, catalog, isPublic = false) {
  const groups = new Map(TASKS.filter((t) => t.takes).map((t) => [t.key, []]));
  for (const entry of layout || []) {
    const item = catalog[entry.id];
    if (!item) continue;
    const task = TASKS.find((t) => t.takes && t.takes(item));
    groups.get(task.key).push({ id: entry.id, x: entry.x, y: entry.y });
  }
  for (const list of groups.values()) list.sort((a, b) => a.y - b.y || a.x - b.x);
  const itemTasks = TASKS.filter((t) => t.takes && groups.get(t.key).length);
  const shares = splitDurations(itemTasks.map((t) => groups.get(t.key).length), ITEM_SHARE_S, MIN_S);
  const chosen = TASKS.filter((t) => !t.takes || groups.get(t.key).length);
  const raw = chosen.map((t) => (t.takes ? shares[itemTasks.indexOf(t)] : t.dur));
  const scale = TOTAL_S / raw.reduce((a, b) => a + b, 0);
  let start = 0;
  return chosen.map((t, i) => {
    const dur = raw[i] * scale;
    const items = t.takes ? groups.get(t.key) : [];
    const stage = {
      key: t.key, label: t.label, dur, start,
      say: t.key === 'wait' ? (isPublic ? '好了！叫團員進來吧' : '好了！邀請碼丟給團員吧') : t.say,
      items: items.map((it, k) => ({ ...it, when: start + (dur * (k + 0.5)) / items.length })),
    };
    start += dur;
    return stage;
  });
}

/** Where the plan stands at `t` seconds. */
export function preparationProgress(stages, t) {
  let index = 0;
  stages.forEach((s, i) => { if (s.start <= t) index = i; });
  const shown = stages.flatMap((s) => s.items).filter((it) => it.when <= t).length;
  const s = Math.ceil(TOTAL_S - t);
  return { index, stage: stages[index], shown, progress: 0.95 * Math.min(1, Math.max(0, t) / TOTAL_S), eta: s > 5 ? '大約還要 ' + s + ' 秒' : '快好了…' };
}
