import { useEffect, useState } from 'react';
import { LanguagePicker } from '../i18n/LanguagePicker';
import { choose } from '../i18n/runtime';
import { translate } from '../i18n/translate';
import { ThemePicker } from './ThemePicker';
import { askHost } from './ask';
import { DateBadge, ElementChip } from './Badges';
import { Backdrop } from './Backdrop';
import { formatClock, formatDuration, modelName, namesList } from './clock';
import { EditableLine } from './EditableLine';
import { FindBar } from './FindBar';
import { OverflowMenu } from './Menus';
import { DefaultPortrait, Pebble, YouMark } from './Pebble';
import { AskHostView } from './QuestionDialog';
import { RichMarkdown } from './RichMarkdown';
import { SettingsGroup, SettingsRow, SwitchRow } from './Settings';

/** True on the kit's own page (`#/kit`), used by the browser checks and for design work. */
export function isShowcaseRoute(hash: string = window.location.hash): boolean {
  return hash === '#/kit' || hash.startsWith('#/kit?') || hash.startsWith('#/kit/');
}

const SUMMARY = `## ${'Decisions'}
- **Ship** the beta on Friday [12:04]
- Keep the *old* importer until [1:02:30]

Run \`npm ci\` first.`;

/** Every building block of the kit on one page, in the page's language. */
export function KitShowcase() {
  const [auto, setAuto] = useState(true);
  const [line, setLine] = useState('A line you can edit');
  const [answer, setAnswer] = useState('');
  const [seek, setSeek] = useState<number | null>(null);

  useEffect(() => {
    document.title = translate('ossler.page.title');
  }, []);

  return (
    <main data-testid="kit-showcase" data-find-area className="kit-showcase" style={{ maxWidth: 760, margin: '0 auto', padding: 20 }}>
      <Backdrop />
      <FindBar />
      <header style={{ display: 'flex', gap: 12, alignItems: 'center', flexWrap: 'wrap' }}>
        <h1 style={{ marginRight: 'auto' }}>{translate('ossler.head.title')}</h1>
        <LanguagePicker onPick={(l) => void choose(l)} />
        <ThemePicker />
      </header>
      <p data-testid="kit-kicker">{translate('ossler.head.homeKicker')}</p>

      <SettingsGroup title={translate('ossler.live.listeningTo')} saved>
        <SwitchRow checked={auto} onChange={setAuto} hint={<span data-testid="kit-hint">{translate('ossler.prep.note')}</span>}>
          {translate('ossler.live.autoSummarize')}
        </SwitchRow>
        <SettingsRow label={translate('ossler.session.notes')} hint={modelName('/models/parakeet-tdt.gguf')}>
          <EditableLine text={line} canEdit onCommit={setLine} />
        </SettingsRow>
      </SettingsGroup>

      <section data-testid="kit-markdown">
        <RichMarkdown text={SUMMARY} onSeek={setSeek} />
        {seek !== null && <p role="status">{formatClock(seek)}</p>}
      </section>

      <section style={{ display: 'flex', gap: 10, alignItems: 'center', flexWrap: 'wrap' }}>
        <Pebble name="Ada Lovelace" seed={31} />
        <DefaultPortrait id="grace@example.org" seed={34} name="Grace" />
        <YouMark speaker="you" />
        <DateBadge date={new Date(2025, 2, 14)} />
        <ElementChip kind="keynote" label="Keynote" />
        <ElementChip kind="vote" label="Vote" />
        <span>{formatDuration(90)}</span>
        <span>{namesList(['Ada', 'Grace', 'Alan', 'Barbara'])}</span>
        <OverflowMenu actions={[{ id: 'del', label: translate('ossler.delete.sessions', { n: 1 }), tone: 'danger', onSelect: () => setAnswer('menu') }]} />
      </section>

      <section style={{ display: 'flex', gap: 8, marginTop: 16, flexWrap: 'wrap' }}>
        <button
          type="button"
          className="kit-button"
          data-testid="ask-confirm"
          onClick={async () =>
            setAnswer(String(await askHost.confirm({ title: translate('ossler.endAsk.endTitle'), lede: translate('ossler.endAsk.endLede', { title: 'Standup' }), label: translate('ossler.live.end'), tone: 'danger' })))
          }
        >
          {translate('ossler.live.end')}
        </button>
        <button
          type="button"
          className="kit-button"
          data-testid="ask-choose"
          onClick={async () =>
            setAnswer(
              String(
                await askHost.choose({
                  title: translate('ossler.closeAsk.liveTitle'),
                  lede: translate('ossler.closeAsk.liveLede', { title: 'Standup' }),
                  options: [
                    { choice: 'keep', label: translate('ossler.closeAsk.keepListening'), tone: 'primary' },
                    { choice: 'quit', label: translate('ossler.closeAsk.quit'), tone: 'quiet' },
                  ],
                }),
              ),
            )
          }
        >
          {translate('ossler.closeAsk.liveTitle')}
        </button>
        <span data-testid="ask-answer" role="status">
          {answer}
        </span>
      </section>
      <AskHostView />
    </main>
  );
}
