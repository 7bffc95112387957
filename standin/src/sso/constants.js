export const SSO_MOUNT = '/api/sso';
export const DISCOVERY_PATH = `${SSO_MOUNT}/.well-known/openid-configuration`;
export const DESKTOP_CLIENT_ID = 'tessaro-desktop';
