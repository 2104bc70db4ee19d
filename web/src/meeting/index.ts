// Online meetings: the meeting state, the agent identity, the gateway, the attach
// session, the summons poll and the pieces the session controller is given.
export { meetingPieces, type MeetingDeps, type MeetingPieces } from './port';
export { IdentityStore } from './identity/store';
