// The real program started on two processors (as a container or a cgroup limit gives it)
// transcribes 10 s of speech through the browser view with no more threads at work than
// those two. A thread is at work while it runs or waits for a processor (state R in
// /proc/<pid>/task/<tid>/stat) and gets processor time (its schedstat), and counts only when
// it stays so over at least six samples in a row spanning at least 100 ms: a thread that
// starts or goes to sleep between two reads, a worker that waits for a processor only to go
// to sleep, or the request's thread handing the audio over while the engine starts, is not
// taken for one too many; an engine thread too many works through the whole run. The threads
// are counted all through three transcriptions.
import { readFile, readdir, mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startProgram, programPath, waitFor } from './program.mjs';
import { check, chromiumWithMicrophone, englishModel, meetingFile, openView, transcribeDirect, wav16, wer } from './speech.mjs';

export const name = 'threads: the program pinned to two processors transcribes with at most two threads at work';

const SENTENCES = [
  'Good afternoon everyone, thank you for joining the planning meeting.',
  'Please send the report by Friday morning.',
  'The budget for the next quarter is almost ready.',
];

/** The processors this process may use, from its status file ("0-3,8" → [0, 1, 2, 3, 8]). */
async function allowedCpus() {
  const status = await readFile('/proc/self/status', 'utf8');
  const list = /^Cpus_allowed_list:\s*(\S+)/m.exec(status)?.[1] ?? '';
  return list.split(',').flatMap((part) => {
    const [a, b = a] = part.split('-').map(Number);
    return Array.from({ length: b - a + 1 }, (_, i) => a + i);
  });
}

/** The program's process in the group the check started (the wrappers before it exec it or wait). */
async function programPid(group) {
  for (const entry of await readdir('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    const stat = await readFile(`/proc/${entry}/stat`, 'utf8').catch(() => '');
    const close = stat.lastIndexOf(')');
    // Fields after the name: state, ppid, pgrp.
    const [, , pgrp] = stat.slice(close + 2).split(' ');
    if (Number(pgrp) !== group) continue;
    const exe = await readFile(`/proc/${entry}/cmdline`, 'utf8').catch(() => '');
    if (exe.split('\0')[0] === programPath) return Number(entry);
  }
  return null;
}

/** The threads of `pid` that run or wait for a processor now, each with its processor time so far (ns). */
async function runnable(pid) {
  const tids = await readdir(`/proc/${pid}/task`).catch(() => []);
  const out = new Map();
  for (const tid of tids) {
    const stat = await readFile(`/proc/${pid}/task/${tid}/stat`, 'utf8').catch(() => '');
    const close = stat.lastIndexOf(')');
    if (close <= 0 || stat[close + 2] !== 'R') continue;
    const sched = await readFile(`/proc/${pid}/task/${tid}/schedstat`, 'utf8').catch(() => '');
    out.set(tid, BigInt(sched.split(' ')[0] || '0'));
  }
  return out;
}

/** Of samples one after another, the threads runnable in all of them that got processor time between the first and the last. */
function atWorkThrough(samples) {
  let n = 0;
  for (const [tid, first] of samples[0]) {
    if (samples.every((s) => s.has(tid)) && samples.at(-1).get(tid) > first) n++;
  }
  return n;
}

export async function run() {
  const cpus = (await allowedCpus()).slice(0, 2);
  check(cpus.length === 2, `two processors to pin the program to (this process may use ${cpus.length})`);
  const model = await englishModel();
  const work = await mkdtemp(join(tmpdir(), 'ossler-pinned-input-'));
  const parts = SENTENCES.flatMap((say) => [{ say }, { silence: 1 }]);
  const { file, said } = meetingFile(work, 'speech', [{ silence: 0.5 }, ...parts]);
  const speech = await wav16(work, file, 'speech');
  let app = null;
  let browser = null;
  try {
    app = await startProgram({ name: 'pinned', env: { TRANSCRIBE_MODEL: model }, cpus: cpus.join(',') });
    const pid = await waitFor(() => programPid(app.group), 'the program among the started processes');
    browser = await chromiumWithMicrophone(file);
    const { context, page } = await openView(browser, app);

    // Samples in a row, at least six over at least SPAN_MS: a thread at work through all of them counts.
    const SPAN_MS = 100;
    let sampling = true;
    let most = 0;
    const samples = [];
    const times = [];
    const sampler = (async () => {
      while (sampling) {
        samples.push(await runnable(pid));
        times.push(performance.now());
        while (samples.length > 6 && times.at(-1) - times[1] >= SPAN_MS) {
          samples.shift();
          times.shift();
        }
        if (samples.length >= 6 && times.at(-1) - times[0] >= SPAN_MS) most = Math.max(most, atWorkThrough(samples));
        await new Promise((r) => setTimeout(r, 2));
      }
    })();
    const texts = [];
    try {
      for (let i = 0; i < 3; i++) texts.push(await transcribeDirect(page, speech));
    } finally {
      sampling = false;
      await sampler;
    }
    for (const text of texts) check(wer(said, text) <= 0.25, `the pinned program heard the speech: "${text}"`);
    check(most <= 2, `at most 2 threads at work on 2 processors, saw ${most}`);
    await context.close();
  } finally {
    await browser?.close();
    await app?.stop();
    await rm(work, { recursive: true, force: true });
  }
}
