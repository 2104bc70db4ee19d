// The session's audio travels as standard base64 (RFC 4648, padded); the bridge's
// encoder and decoder are the one pair for the whole interface.
export { base64ToBytes, base64ToPcm16 as base64ToInt16, bytesToBase64 } from '../../platform/base64';
