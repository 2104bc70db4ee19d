// The question when the user closes the window: quit, or keep the program running. Keeping it
// running without its window is offered only while a panel of the desktop shows the menubar
// item, the one way back to a hidden window; without a panel the window simply stays open.

import type { ChooseQuestion } from '../../kit/ask';
import { translate } from '../texts';

/** "keep": hide the window to the panel; "stay": leave the window open; "quit": the quit flow. */
export type CloseChoice = 'keep' | 'stay' | 'quit';

/** A meeting another page of the program runs: its title and where it runs, as this page says it. */
export interface ElsewhereMeeting {
  title: string;
  where: string;
}

/**
 * `active`: a meeting is held (recorded here or attached); `listening`: the Ossler hears it now.
 * A meeting held while the Ossler does not listen (paused, its microphone gone, Listen not
 * pressed yet) is not said to be listened to. `elsewhere`: while this page holds no meeting,
 * the one another page of the program runs, which quitting would stop.
 */
export function closeQuestion(active: boolean, listening: boolean, title: string, panel: boolean, elsewhere: ElsewhereMeeting | null = null): ChooseQuestion<CloseChoice> {
  if (active) {
    const [titleKey, lede, ledeWindow, keep] = listening
      ? (['ossler.closeAsk.liveTitle', 'ossler.closeAsk.liveLede', 'ossler.closeAsk.liveLedeWindow', 'ossler.closeAsk.keepListening'] as const)
      : (['ossler.closeAsk.heldTitle', 'ossler.closeAsk.heldLede', 'ossler.closeAsk.heldLedeWindow', 'ossler.closeAsk.keepMeeting'] as const);
    return {
      title: translate(titleKey),
      lede: translate(panel ? lede : ledeWindow, { title }),
      options: [
        { choice: panel ? 'keep' : 'stay', label: translate(keep), tone: 'primary' },
        { choice: 'quit', label: translate('ossler.closeAsk.quit'), tone: 'quiet' },
      ],
    };
  }
  if (elsewhere)
    return {
      title: translate('ossler.closeAsk.elsewhereTitle'),
      lede: translate(panel ? 'ossler.closeAsk.elsewhereLede' : 'ossler.closeAsk.elsewhereLedeWindow', { ...elsewhere }),
      options: [
        panel ? { choice: 'keep', label: translate('ossler.closeAsk.keepInMenuBar'), tone: 'primary' } : { choice: 'stay', label: translate('ossler.closeAsk.keepOpen'), tone: 'primary' },
        { choice: 'quit', label: translate('ossler.closeAsk.quit'), tone: 'quiet' },
      ],
    };
  return {
    title: translate('ossler.closeAsk.idleTitle'),
    lede: translate(panel ? 'ossler.closeAsk.idleLede' : 'ossler.closeAsk.idleLedeWindow'),
    options: [
      { choice: 'quit', label: translate('ossler.closeAsk.quit'), tone: 'primary' },
      panel
        ? { choice: 'keep', label: translate('ossler.closeAsk.keepInMenuBar'), tone: 'quiet' }
        : { choice: 'stay', label: translate('ossler.closeAsk.keepOpen'), tone: 'quiet' },
    ],
  };
}
