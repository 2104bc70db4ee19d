import { describe, expect, it } from 'vitest';
import type { TextNotice } from '../session/controller/app';
import { modelDownloadOf, percent, sizeText } from './downloads';
import { cancelShown, chipText, groupNotices } from './StatusOverlays';

describe('status chip', () => {
  it.each<[string, Parameters<typeof chipText>[0], string, string]>([
    ['checking', { engine: null, modelPct: null, plugin: null }, 'checking', 'Audio stays on this computer. The Ossler checks the speech engine.'],
    ['ready', { engine: { ready: true, model: '/m/parakeet-tdt.gguf' }, modelPct: null, plugin: null }, 'ready', 'Audio stays on this computer. The speech engine is ready (parakeet-tdt).'],
    ['ready without a model', { engine: { ready: true, model: '' }, modelPct: null, plugin: null }, 'ready', 'Audio stays on this computer. The speech engine is ready (no model).'],
    ['missing with its hint', { engine: { ready: false, hint: 'Download a model.' }, modelPct: null, plugin: null }, 'missing', 'Audio stays on this computer. The speech engine is not ready. Download a model.'],
    [
      'missing while the model downloads drops the hint',
      { engine: { ready: false, hint: 'Download a model.' }, modelPct: 42, plugin: null },
      'missing',
      'Audio stays on this computer. The speech engine is not ready. · The speech model downloads (42%).',
    ],
    [
      'a plugin download',
      { engine: { ready: true, model: 'x.bin' }, modelPct: null, plugin: { label: 'Speaker separator', pct: 7 } },
      'ready',
      'Audio stays on this computer. The speech engine is ready (x). · Downloading Speaker separator (7%).',
    ],
  ])('%s', (_n, input, state, text) => {
    expect(chipText(input)).toEqual({ state, text });
  });
});

describe('disclosure notices', () => {
  const n = (key: string, recipients: string[], session: string | null, cancellable: boolean): TextNotice => ({
    key,
    recipients,
    session,
    cancel: cancellable ? () => {} : null,
  });

  it('groups by the list of recipients in arrival order', () => {
    const g = groupNotices([n('1', ['A'], 's1', false), n('2', ['A', 'B'], 's1', false), n('3', ['A'], 's2', false)]);
    expect(g.map((x) => [x.recipients, x.notices.map((y) => y.key)])).toEqual([
      [['A'], ['1', '3']],
      [['A', 'B'], ['2']],
    ]);
  });

  it.each<[string, TextNotice[], string | null, { exists: boolean; visible: boolean }]>([
    ['nothing to cancel', [n('1', ['A'], 's1', false)], null, { exists: false, visible: false }],
    ['the session on screen cancels itself below', [n('1', ['A'], 's1', true)], 's1', { exists: true, visible: false }],
    ['another session', [n('1', ['A'], 's1', true)], 's2', { exists: true, visible: true }],
    ['no session page on screen', [n('1', ['A'], 's1', true)], null, { exists: true, visible: true }],
    ['one of two belongs elsewhere', [n('1', ['A'], 's1', true), n('2', ['B'], 's2', true)], 's1', { exists: true, visible: true }],
  ])('Cancel: %s', (_n, notices, onScreen, want) => {
    expect(cancelShown(groupNotices(notices), onScreen)).toEqual(want);
  });
});

describe('download figures', () => {
  it.each([
    [0, 0, 0],
    [5, 0, 0],
    [1, 3, 33],
    [2, 3, 66],
    [3, 3, 100],
    [4, 3, 100],
    [-1, 3, 0],
  ])('percent(%d, %d) = %d', (done, total, want) => {
    expect(percent(done, total)).toBe(want);
  });

  it.each([
    [751_094_240, '751 MB'],
    [1_000_000_000, '1.0 GB'],
    [2_345_000_000, '2.3 GB'],
    [100, '1 MB'],
  ])('size of %d bytes', (bytes, want) => {
    expect(sizeText(bytes)).toBe(want);
  });

  it('reads a model status', () => {
    expect(modelDownloadOf(null)).toBeNull();
    expect(modelDownloadOf({ installed: false, engineModel: '/m/other.gguf', download: { running: true, received: 10, total: 20 } })).toMatchObject({
      installed: false,
      otherFile: true,
      running: true,
      received: 10,
      total: 20,
      error: null,
    });
    expect(modelDownloadOf({ installed: false, engineModel: null, download: { running: false, error: 'Disk full.' } })).toMatchObject({ otherFile: false, error: 'Disk full.' });
  });

  it.each([
    { installed: '/data/models/live.gguf', yes: true },
    { installed: null, yes: false },
    { installed: '', yes: false },
  ])('takes the downloaded file path $installed as installed: $yes', ({ installed, yes }) => {
    expect(modelDownloadOf({ installed, engineModel: '/data/models/live.gguf', download: { running: false } })).toMatchObject({ installed: yes, otherFile: !yes });
  });
});
