// The service's error answers: {statusCode, error, message, code, params?}.
// The front end reads `message` (a text or a list of texts), `code` and `params`.
import http from 'node:http';

export class ServiceError extends Error {
  constructor(status, code, message, params) {
    super(Array.isArray(message) ? message.join('；') : message);
    // The answer's `message`: a text, or a list of texts (validation problems).
    this.answerMessage = message;
    this.status = status;
    this.code = code;
    this.params = params;
  }
}

export const badRequest = (code, message, params) => new ServiceError(400, code, message, params);
export const unauthorized = (code = 'UNAUTHORIZED', message = '未登录或登录已过期') => new ServiceError(401, code, message);
export const forbidden = (code, message) => new ServiceError(403, code, message);
export const notFound = (code = 'NOT_FOUND', message = '资源不存在') => new ServiceError(404, code, message);
export const conflict = (code, message, params) => new ServiceError(409, code, message, params);

export function errorBody(status, code, message, params) {
  const body = { statusCode: status, error: http.STATUS_CODES[status] ?? 'Error', message, code };
  if (params !== undefined) body.params = params;
  return body;
}

export function sendError(res, status, code, message, params) {
  if (res.headersSent) {
    res.destroy();
    return;
  }
  res.status(status).json(errorBody(status, code, message, params));
}

// Express error handler for the service API.
export function apiErrorHandler(err, req, res, _next) {
  if (err instanceof ServiceError) {
    sendError(res, err.status, err.code, err.answerMessage, err.params);
    return;
  }
  if (err?.type === 'entity.parse.failed') {
    sendError(res, 400, 'INVALID_JSON', '请求体不是合法的 JSON');
    return;
  }
  if (err?.type === 'entity.too.large') {
    sendError(res, 413, 'PAYLOAD_TOO_LARGE', '请求体过大');
    return;
  }
  req.standin?.log?.(`internal error on ${req.method} ${req.path}: ${err?.stack ?? err}`);
  sendError(res, 500, 'INTERNAL_ERROR', '服务器内部错误');
}
