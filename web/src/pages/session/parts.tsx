// The session page's parts as the application root mounts them.

import { useApp } from '../../app/context';
import type { AppController } from '../../app/controller';
import type { SessionPageProps } from '../../app/slots';
import { pagePortOf } from './fromController';
import { EndControl, TitleControl } from './HeadControls';
import { registerSessionPieces } from './pieces';
import { SessionView } from './SessionPage';
import { LineNameMenu } from './voices/LineNameMenu';
import { SomeoneElseDialogView } from './voices/SomeoneElseDialogView';
import './session.css';

registerSessionPieces({ someoneElse: SomeoneElseDialogView, lineNameMenu: LineNameMenu });

function usePort(controller: AppController) {
  const { bridge } = useApp();
  return pagePortOf(controller, bridge);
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
