import { describe, expect, it } from 'vitest';
import { chipDownload, pluginListOf, pluginStatusLine, PluginsStore, type Plugin } from './plugins';
import { ManualTimers, settle } from './testing';

function plugin(over: Partial<Plugin> = {}): Plugin {
  return {
    id: 'words.transcribe-2',
    kind: 'words',
    label: 'Transcribe 2',
    state: 'not_installed',
    phase: null,
    received: 0,
    total: 0,
    bytes: 1_640_000_000,
    usable: false,
    error: null,
    unsupportedReason: null,
    source: null,
    info: { languages: [], peakRamMb: null },
    ...over,
  };
}

describe('plugin status line', () => {
  const cases: Array<[string, Partial<Plugin>, string]> = [
    ['unsupported gives its reason', { state: 'unsupported', unsupportedReason: 'Needs 16 GB of memory.' }, 'Needs 16 GB of memory.'],
    ['installing', { state: 'downloading', phase: 'installing' }, 'The download is complete. The Ossler installs it when the model is not in use.'],
    ['checking', { state: 'downloading', phase: 'checking' }, 'Checking the downloaded files.'],
    ['downloading with a total', { state: 'downloading', received: 333, total: 1000 }, 'Downloading (33%).'],
    ['downloading without a total uses the size', { state: 'downloading', received: 820_000_000, total: 0 }, 'Downloading (50%).'],
    ['more received than the total stays at 100', { state: 'downloading', received: 2000, total: 1000 }, 'Downloading (100%).'],
    ['downloading without any size', { state: 'downloading', received: 5, total: 0, bytes: 0 }, 'Downloading (0%).'],
    ['failed gives its error', { state: 'failed', error: 'The digest did not match.' }, 'The digest did not match.'],
    ['update without error', { state: 'update_available' }, 'Update available. The current version stays active until the update finishes.'],
    ['update with an error', { state: 'update_available', error: 'No room on the disk.' }, 'No room on the disk.'],
    ['ready', { state: 'ready', usable: true }, 'Ready'],
    ['not installed names its size', {}, 'Not installed. 1640 MB.'],
  ];
  it.each(cases)('%s', (_name, over, line) => expect(pluginStatusLine(plugin(over))).toBe(line));

  it('the chip names the first plugin that downloads bytes, not one that checks or installs', () => {
    const list = pluginListOf({
      plugins: [plugin({ id: 'a', label: 'A', state: 'downloading', phase: 'checking' }), plugin({ id: 'b', label: 'B', state: 'downloading', received: 1, total: 4 })],
    });
    expect(chipDownload(list)).toEqual({ label: 'B', pct: 25 });
    expect(chipDownload(pluginListOf({ plugins: [plugin({ state: 'ready' })] }))).toBeNull();
  });
});

function rig() {
  const timers = new ManualTimers();
  const answers: Array<(v: unknown) => void> = [];
  const fails: Array<(e: unknown) => void> = [];
  const calls: string[] = [];
  let confirmAnswer = true;
  const questions: Array<{ title: string; lede: string }> = [];
  const store = new PluginsStore(
    {
      pluginList: () => {
        calls.push('list');
        return new Promise((res, rej) => {
          answers.push(res as (v: unknown) => void);
          fails.push(rej);
        });
      },
      pluginAction: (action, id) => {
        calls.push(`${action} ${id}`);
        return new Promise((res, rej) => {
          answers.push(res as (v: unknown) => void);
          fails.push(rej);
        });
      },
    },
    async (q) => {
      questions.push(q);
      return confirmAnswer;
    },
    timers,
  );
  return {
    store,
    timers,
    calls,
    questions,
    answer: (i: number, v: unknown) => answers[i](v),
    fail: (i: number, e: unknown) => fails[i](e),
    refuse: () => void (confirmAnswer = false),
  };
}

const downloading = { plugins: [plugin({ state: 'downloading', received: 1, total: 10 })] };
const ready = { plugins: [plugin({ state: 'ready', usable: true })] };

describe('plugins store', () => {
  it('reads the list for the first view and again each second only while a view listens and a download runs', async () => {
    const r = rig();
    const off = r.store.subscribe(() => {});
    expect(r.calls).toEqual(['list']);
    r.answer(0, downloading);
    await settle();
    expect(r.timers.delays()).toEqual([1000]);
    r.timers.fire();
    expect(r.calls).toEqual(['list', 'list']);
    r.answer(1, ready);
    await settle();
    expect(r.timers.delays()).toEqual([]);
    void r.store.refresh();
    r.answer(2, downloading);
    await settle();
    off();
    expect(r.timers.delays()).toEqual([]);
  });

  it('drops an answer older than the list shown, and ignores an empty one', async () => {
    const r = rig();
    r.store.subscribe(() => {});
    void r.store.refresh();
    r.answer(1, ready);
    await settle();
    r.answer(0, downloading);
    await settle();
    expect(r.store.get().data?.plugins[0].state).toBe('ready');
    void r.store.refresh();
    r.answer(2, null);
    await settle();
    expect(r.store.get().data?.plugins[0].state).toBe('ready');
  });

  it('shows a failed action, and the next action clears it first', async () => {
    const r = rig();
    r.store.subscribe(() => {});
    r.answer(0, ready);
    const install = r.store.install('words.transcribe-2');
    r.fail(1, new Error('This part of the Ossler is not available yet (plugin_install).'));
    await install;
    expect(r.store.get().error).toBe('This part of the Ossler is not available yet (plugin_install).');
    void r.store.cancel('words.transcribe-2');
    expect(r.store.get().error).toBeNull();
  });

  it('a failed list read keeps the list and shows nothing', async () => {
    const r = rig();
    r.store.subscribe(() => {});
    r.answer(0, downloading);
    await settle();
    r.timers.fire();
    r.fail(1, new Error('gone'));
    await settle();
    expect(r.store.get()).toMatchObject({ error: null, data: { plugins: [{ state: 'downloading' }] } });
    expect(r.timers.delays()).toEqual([1000]);
  });

  it('asks before a removal with the lede of the plugin kind, and sends nothing when refused', async () => {
    const r = rig();
    r.store.subscribe(() => {});
    r.refuse();
    expect(await r.store.remove({ id: 'diarizer.community-1', kind: 'diarizer', label: 'Community 1' })).toBe(false);
    expect(r.questions[0]).toMatchObject({ title: 'Remove Community 1?', lede: 'The Ossler cannot separate speakers until you download a speaker separator again.' });
    expect(r.calls).toEqual(['list']);
  });
});
