// Registers the parts of the interface that mount inside the application
// root: the session controller and its stores, the session page, the
// settings panes, pairing, deletion and the update banner. Each module adds
// one registerParts call here; until then the root draws its stand-ins.
import { controllerParts } from '../session/controller/parts';
import { registerParts } from './slots';

registerParts(controllerParts());
