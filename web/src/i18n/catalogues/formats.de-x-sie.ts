import type { Catalogue } from '../catalogue';

// Formal address for the format prompts that speak to the participants.
export const formatsDeSie: Catalogue = {
  'formats.ossler.standup.a0.prompt': 'Beschreiben Sie mit einem Wort, wie Sie sich fühlen.',
  'formats.ossler.standup.a1.prompt': 'Was haben Sie gestern gemacht? Was machen Sie heute? Was blockiert Ihre Arbeit?',
  'formats.ossler.retro.a0.prompt': 'Wie fühlen Sie sich gerade?',
  'formats.ossler.retro.a5.prompt': 'Eine Sache, die Sie an diesem Team schätzen.',
  'formats.ossler.forum.a2.prompt': 'Runden mit dem Redegegenstand. Sprechen Sie, wenn er bei Ihnen ankommt.',
  'formats.ossler.openspace.a2.prompt': 'Gehen Sie in die Session, in der Sie beitragen oder lernen können.',
  'formats.ossler.workshop.a4.prompt': 'Nachbesprechung: Was hat Sie überrascht?',
  'formats.ossler.oneonone.a0.prompt': 'Wie geht es Ihnen wirklich?',
  'formats.ossler.oneonone.a1.prompt': 'Erst Ihre Themen, dann meine.',
};
