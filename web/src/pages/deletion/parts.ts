// The deletion parts as the application root mounts them.
import type { AppParts } from '../../app/slots';
import { DeleteMenuPart, DeletionNoticePart, RecordingDeletedNotePart } from './DeletionParts';

export const deletionParts: AppParts = {
  deleteMenu: DeleteMenuPart,
  deletionNotice: DeletionNoticePart,
  recordingDeletedNote: RecordingDeletedNotePart,
};
