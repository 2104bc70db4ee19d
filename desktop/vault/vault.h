// The vault: the folder that holds every session as a markdown note, a
// sidecar record, section recordings and a refine record.
//
//   V/<id>.md                          the note
//   V/<id>.audio/<section>.m4a|.wav    recordings
//   V/.tavelle/<id>.json               the sidecar (session document + "rev")
//   V/.tavelle/<id>.refine.json        the refine record
//   V/.tavelle/export/<id>.r<rev>.md   a note copy waiting to replace <id>.md
//   V/.tavelle/tmp/                    staged writes
//   V/.tavelle/kept/                   notes and sidecars other programs wrote,
//                                      kept before a save replaced them (notes
//                                      go to the Trash where there is one)
#pragma once

#include "vault/commands.h"
#include "vault/commit.h"
#include "vault/delete.h"
#include "vault/fence.h"
#include "vault/folder.h"
#include "vault/ids.h"
#include "vault/listing.h"
#include "vault/recordings.h"
#include "vault/refine_record.h"
#include "vault/revision.h"
#include "vault/search.h"
#include "vault/text.h"
