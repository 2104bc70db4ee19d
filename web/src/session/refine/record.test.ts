import { describe, expect, it } from 'vitest';
import { emptyRecord, readRefineRecord, writeRefineRecord } from './record';

describe('writeRefineRecord', () => {
  it('writes half a character in a section id or a text as the replacement character', () => {
    // The program reads the record with a JSON reader that refuses an escaped lone surrogate.
    const text = writeRefineRecord({ ...emptyRecord(), sectionErrors: { 'sec-\ud800': 'failed \udc00', s1: 'ok \ud83d\ude00' } });
    expect(text).not.toMatch(/\\ud[89a-f][0-9a-f]{2}/iu);
    expect(readRefineRecord(text)?.sectionErrors).toEqual({ 'sec-\ufffd': 'failed \ufffd', s1: 'ok \ud83d\ude00' });
  });
});
