// Calls to the local control API. The session cookie rides along by itself.

export class ApiError extends Error {
  constructor(message, status) {
    super(message);
    this.status = status;
  }
}

const SESSION_EXPIRED = '本機工作階段無效，請重新開啟 Tarvolo。';

export async function api(path, { method = 'GET', body } = {}) {
  const init = { method, headers: {}, credentials: 'same-origin' };
  if (body !== undefined) {
    init.headers['Content-Type'] = 'application/json';
    init.body = JSON.stringify(body);
  }
  let response;
  try {
    response = await fetch(path, init);
  } catch (err) {
    throw new ApiError('無法連線到 Tarvolo 本機服務。', 0);
  }
  let data = null;
  try {
    data = await response.json();
  } catch {
    throw new ApiError(`本機服務回應異常（HTTP ${response.status}）。`, response.status);
  }
  if (!response.ok || data.success === false) {
    const text = data.error || data.message || `HTTP ${response.status}`;
    const hint = text === SESSION_EXPIRED ? `${text}（請重新載入頁面）` : text;
    throw new ApiError(hint, response.status);
  }
  return data;
}
