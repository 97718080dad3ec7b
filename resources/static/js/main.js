import { api } from './api.js';

const $ = (id) => document.getElementById(id);

async function load() {
  try {
    const [env, status] = await Promise.all([api('/api/env'), api('/api/desktop/status')]);
    $('app-version').textContent = `v${env.version}`;
    $('platform').textContent = `${status.platform}（${status.architecture}）`;
    $('system').textContent = `${status.platform_name} ${status.platform_version}`;
    $('data-dir').textContent = status.user_data_dir;
    $('session').textContent = '已連線';
    $('session').className = 'ok';
  } catch (err) {
    $('session').textContent = '未連線';
    $('error').textContent = err.message;
    $('error').hidden = false;
  }
}

load();
