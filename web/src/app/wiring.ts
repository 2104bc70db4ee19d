// Registers the parts of the interface that mount inside the application
// root: the session controller and its stores, the session page, the
// settings panes, pairing, deletion and the update banner. Each module adds
// one registerParts call here; until then the root draws its stand-ins.
import { deletionParts } from '../pages/deletion/parts';
import { EndButtonPart, ReadingDisplay, SessionPagePart, SessionTitlePart } from '../pages/session/parts';
import { settingsParts } from '../pages/settings/parts';
import { controllerParts } from '../session/controller/parts';
import { registerParts } from './slots';

registerParts(controllerParts());

// The session page, its head controls and the reading display.
registerParts({ sessionPage: SessionPagePart, sessionTitle: SessionTitlePart, endButton: EndButtonPart, readingDisplay: ReadingDisplay });

// The delete menu, the notice after a deletion and the "recording deleted" note.
registerParts(deletionParts);

// The settings page, pairing, the plugin and update stores, the update banner.
registerParts(settingsParts());
