/* transcribe.h: the speech engine's flat C interface. */
#ifndef TRANSCRIBE_H
#define TRANSCRIBE_H

#ifdef __cplusplus
extern "C" {
#endif

/* Version of the engine library, "major.minor.patch". */
const char * transcribe_version(void);

#ifdef __cplusplus
}
#endif

#endif /* TRANSCRIBE_H */
