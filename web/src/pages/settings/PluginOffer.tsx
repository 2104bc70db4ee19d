import { useEffect, useId, useState } from 'react';
import { useStore } from '../../kit/use-store';
import { translate } from '../../i18n/translate';
import { gigabytes } from '../../stores/sizes';
import type { LocalValues } from './local';
import { LOCAL_KEYS } from './local';
import { initialWords, offerGigabytes, offerInstalls, offerMode, offerPair, pairDownloading } from './offer';
import { pluginStatusLine, type PluginsStore } from './plugins';

export function PluginOfferCard({ plugins, local, recommended, onOpenSettings }: { plugins: PluginsStore; local: LocalValues; recommended: string | null; onOpenSettings?: () => void }) {
  const { data, error } = useStore(plugins);
  useStore(local);
  const [selected, setSelected] = useState<string | null>(null);
  const id = useId();
  const downloadingWords = data?.plugins.find((p) => p.kind === 'words' && p.state === 'downloading')?.id ?? null;
  useEffect(() => {
    if (data && selected === null) setSelected(initialWords(data, recommended ?? data.recommendedWordsPlugin));
  }, [data, selected, recommended]);
  // The select follows a download that starts.
  useEffect(() => {
    if (downloadingWords) setSelected(downloadingWords);
  }, [downloadingWords]);

  const mode = offerMode(data, local.read(LOCAL_KEYS.offerDismissed) === '1');
  if (!data || !mode) return null;
  if (mode === 'link')
    return onOpenSettings ? (
      <button type="button" className="kit-button quiet app-link" data-testid="offer-link" onClick={onOpenSettings}>
        {translate('ossler.offer.link')}
      </button>
    ) : null;

  const pair = offerPair(data, selected);
  const running = pairDownloading(pair);
  const rec = recommended ?? data.recommendedWordsPlugin;
  const members = [pair.separator, pair.selected].filter((p) => p !== null);
  return (
    <section className="app-card plugin-offer" data-testid="plugin-offer">
      <h2>{translate('ossler.offer.title')}</h2>
      <p>{translate('ossler.offer.body')}</p>
      <label htmlFor={id} className="kit-settings-label">
        {translate('ossler.offer.wordsModel')}
      </label>
      <select id={id} value={selected ?? ''} disabled={running} onChange={(e) => setSelected(e.target.value)}>
        {pair.words.map((p) => {
          const label = p.id === rec ? translate('ossler.plugins.recommended', { label: p.label }) : p.label;
          return (
            <option key={p.id} value={p.id}>
              {translate('ossler.plugins.optionSize', { label, size: gigabytes(p.bytes) })}
            </option>
          );
        })}
      </select>
      {running ? (
        <ul className="settings-list">
          {members
            .filter((p) => p.state !== 'not_installed')
            .map((p) => (
              <li key={p.id} className="kit-settings-row">
                <span>
                  {p.label} · {pluginStatusLine(p)}
                </span>
                {p.state === 'downloading' && (
                  <button type="button" className="kit-button quiet" onClick={() => void plugins.cancel(p.id)}>
                    {translate('ossler.models.cancel')}
                  </button>
                )}
              </li>
            ))}
        </ul>
      ) : (
        <>
          {members
            .filter((p) => p.state === 'failed' && p.error)
            .map((p) => (
              <p key={p.id} className="app-error">
                {p.label} · {p.error}
              </p>
            ))}
          <p className="app-hint">{translate('ossler.offer.size', { gb: offerGigabytes(pair) })}</p>
          <div className="app-actions">
            <button
              type="button"
              className="kit-button primary"
              onClick={() => void plugins.installEach(offerInstalls(pair))}
            >
              {translate('ossler.offer.download')}
            </button>
            <button type="button" className="kit-button quiet" onClick={() => local.write(LOCAL_KEYS.offerDismissed, '1')}>
              {translate('ossler.offer.notNow')}
            </button>
          </div>
        </>
      )}
      {error && (
        <p className="app-error" role="alert">
          {error}
        </p>
      )}
    </section>
  );
}
