// Registers the parts of the interface that mount inside the application
// root: the session controller and its stores, the session page, the
// settings panes, pairing, deletion and the update banner. Each module adds
// one registerParts call here; until then the root draws its stand-ins.
import { createElement } from 'react';
import { meetingPiecesFor } from '../meeting';
import { sharePortFor } from '../meeting/share';
import { deletionParts } from '../pages/deletion/parts';
import { EndButtonPart, ReadingDisplay, SessionPagePart, SessionTitlePart } from '../pages/session/parts';
import { registerSessionPieces } from '../pages/session/pieces';
import { pairedAccountOf } from '../pages/settings/pairing/adapters';
import { settingsParts, useImprovable } from '../pages/settings/parts';
import { settingsServices } from '../pages/settings/services';
import { controllerParts } from '../session/controller/parts';
import { registerParts } from './slots';

// The owner's name follows the paired account; online meetings attach through the
// meeting pieces, the summons poll runs while the controller lives, and the held
// session is shared live through the share port.
registerParts(
  controllerParts(
    (bridge) => {
      const meeting = meetingPiecesFor(bridge);
      return { attach: meeting.attach, summons: meeting.summons, share: sharePortFor(bridge) };
    },
    (bridge) => pairedAccountOf(settingsServices(bridge).pairing),
  ),
);

// The session page, its head controls and the reading display.
registerParts({ sessionPage: SessionPagePart, sessionTitle: SessionTitlePart, endButton: EndButtonPart, readingDisplay: ReadingDisplay });

// The delete menu, the notice after a deletion and the "recording deleted" note.
registerParts(deletionParts);

// The settings page, pairing, the plugin and update stores, the update banner.
const settings = settingsParts();
registerParts(settings);

// The offer of the improvement plugins shows on the session document as on home; what
// improving can do follows the same plugin list.
const Offer = settings.pluginOffer;
if (Offer) registerSessionPieces({ speechPluginOffer: ({ onOpenTranscripts }) => createElement(Offer, { onOpenSettings: onOpenTranscripts }) });
registerSessionPieces({ useImprovable });
