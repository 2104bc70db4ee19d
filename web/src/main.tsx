import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { App } from './App';
import { boot } from './app/boot';
import { appParts } from './app/slots';
import './app/wiring';
import { isShowcaseRoute } from './kit/Showcase';
import { platform } from './platform/bridge';
import './theme/theme.css';
import './kit/kit.css';
import './app/app.css';

async function start(): Promise<void> {
  const root = document.getElementById('root');
  if (!root) return;
  if (!isShowcaseRoute() && !(await boot(platform(), appParts().pushBridge))) return;
  createRoot(root).render(
    <StrictMode>
      <App />
    </StrictMode>,
  );
}

void start();
