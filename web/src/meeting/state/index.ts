export { applyEvent, knownEventType, EVENT_TYPES } from './apply';
export * from './queries';
export { placeInRoom, distance, type PlacedRoom } from './space';
export { initialState, type MeetingEvent, type MeetingState, type Participant, type Consent, type Phase } from './types';
export { isPresentAgent } from './events/agents';
