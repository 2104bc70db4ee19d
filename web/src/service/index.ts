// The interface's calls to the online meeting service.
export { AccountApi, CLIENT_ID, DEVICE_CODE_GRANT, type DeviceAuthorization } from './account';
export { discoverService, agentGatewayUrl, httpFormOf, readDoor, portAddress, SERVICE_PORT, type DoorState } from './meeting';
export { serviceFetch, joinUrl, ServiceUnreachable, type Fetch, type ServiceReply, type ServiceRequest } from './http';
