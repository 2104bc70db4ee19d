// The session page's parts as the application root mounts them.

import type { SessionPageProps } from '../../app/context';
import type { AppController } from '../../session/controller/app';
import { pagePortOf } from './fromController';
import { EndControl, TitleControl } from './HeadControls';
import { SessionView } from './SessionPage';
import './session.css';

function usePort(controller: AppController) {
  return pagePortOf(controller);
}

export function SessionPagePart({ controller, onOpenTranscripts }: SessionPageProps) {
  return <SessionView port={usePort(controller)} onOpenTranscripts={onOpenTranscripts} />;
}

export function SessionTitlePart({ controller }: { controller: AppController }) {
  return <TitleControl port={usePort(controller)} />;
}

export function EndButtonPart({ controller }: { controller: AppController }) {
  return <EndControl port={usePort(controller)} />;
}

export { ReadingDisplay } from './ReadingDisplay';
