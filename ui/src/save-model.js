// When the page writes its state: 400 ms after the last change, and at least every 2 s while
// changes keep coming, so a steady stream of changes never holds the save back for good.

export const SAVE_QUIET_MS = 400;
export const SAVE_CEILING_MS = 2000;

// The wait before the save, for a change at `now` when the oldest change not yet saved came
// at `pendingSince`.
export function saveDelay(now, pendingSince) {
  return Math.max(0, Math.min(SAVE_QUIET_MS, pendingSince + SAVE_CEILING_MS - now));
}

// A failed save names a full disk in the core's sentence ("... were not saved: the disk is full.").
export const saveFailedFull = (text) => /: the disk is full\.$/.test(String(text || ''));
