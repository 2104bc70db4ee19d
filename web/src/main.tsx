import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { App } from './App';
import { boot } from './app/boot';
import { isShowcaseRoute } from './kit/Showcase';
import { settingsServices } from './pages/settings/services';
import { platform } from './platform/bridge';
import './theme/theme.css';
import './kit/kit.css';
import './app/app.css';

async function start(): Promise<void> {
  const root = document.getElementById('root');
  if (!root) return;
  if (!isShowcaseRoute() && !(await boot(platform(), (opts) => settingsServices(platform()).pairing.pushBridgeConfig(opts)))) return;
  createRoot(root).render(
    <StrictMode>
      <App />
    </StrictMode>,
  );
}

void start();
