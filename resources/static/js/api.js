// Calls to the local control API. The session cookie rides along by itself.

export const SESSION_EXPIRED = '本機工作階段無效，請重新開啟 Tarvolo。';
const SESSION_HINT = '請重新載入頁面（Ctrl+R 或按上方的「重新載入」）。';

export class ApiError extends Error {
  constructor(message, status, data = null) {
    super(message);
    this.status = status;
    this.data = data;
    this.sessionExpired = false;
  }
}

// Listeners told when the server no longer knows this page's session.
const sessionListeners = new Set();
export function onSessionExpired(listener) {
  sessionListeners.add(listener);
}

function fallbackMessage(status) {
  if (status === 404) return `本機服務找不到這項功能（HTTP 404）。`;
  if (status === 405) return `本機服務不接受這個操作（HTTP 405）。`;
  if (status === 413) return '送出的資料太大，請縮短後再試。';
  return `本機服務回應異常（HTTP ${status}）。`;
}

// Sends one request and answers the JSON body. Throws ApiError with the
// server's own `error` or `message` on any failure answer. `form` (FormData)
// goes as a multipart body instead of JSON; `tooLarge` replaces the answer to
// a refused size (413).
export async function api(path, { method = 'GET', body, form, tooLarge, signal } = {}) {
  const init = { method, headers: {}, credentials: 'same-origin', signal };
  if (body !== undefined) {
    init.headers['Content-Type'] = 'application/json';
    init.body = JSON.stringify(body);
  } else if (form !== undefined) {
    init.body = form; // the browser writes the multipart type with its boundary
  }
  let response;
  try {
    response = await fetch(path, init);
  } catch (err) {
    if (err && err.name === 'AbortError') throw err;
    throw new ApiError('無法連線到 Tarvolo 本機服務，請確認 Tarvolo 仍在執行。', 0);
  }
  let data = null;
  try {
    data = await response.json();
  } catch {
    data = null;
  }
  if (response.status === 413 && tooLarge) throw new ApiError(tooLarge, 413, data);
  if (data === null || typeof data !== 'object' || Array.isArray(data)) {
    throw new ApiError(fallbackMessage(response.status), response.status);
  }
  if (!response.ok || data.success === false) {
    const text = data.error || data.message || (data.pause && data.pause.error) ||
      (response.ok ? '操作未完成。' : fallbackMessage(response.status));
    throw failure(text, response.status, data);
  }
  return data;
}

// The error for a failed answer; an expired session also tells every listener.
function failure(text, status, data) {
  const error = new ApiError(text, status, data);
  if (status === 403 && text === SESSION_EXPIRED) {
    error.sessionExpired = true;
    error.message = `${text}${SESSION_HINT}`;
    for (const listener of sessionListeners) listener(error);
  }
  return error;
}

export const get = (path, options) => api(path, options);
export const post = (path, body, options = {}) => api(path, { ...options, method: 'POST', body });
export const del = (path, options = {}) => api(path, { ...options, method: 'DELETE' });
export const postForm = (path, form, options = {}) => api(path, { ...options, method: 'POST', form });

// Fetches a file answer (the favorites export) as a Blob, with the same
// failure handling as JSON calls.
export async function download(path) {
  let response;
  try {
    response = await fetch(path, { credentials: 'same-origin' });
  } catch {
    throw new ApiError('無法連線到 Tarvolo 本機服務，請確認 Tarvolo 仍在執行。', 0);
  }
  if (!response.ok) {
    let data = null;
    try {
      data = await response.json();
    } catch {
      data = null;
    }
    const text = (data && (data.error || data.message)) || fallbackMessage(response.status);
    throw failure(text, response.status, data);
  }
  return response.blob();
}
