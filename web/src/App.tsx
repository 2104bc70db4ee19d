import { AppRoot } from './app/AppRoot';
import { KitShowcase, isShowcaseRoute } from './kit/Showcase';
import { platform } from './platform/bridge';

export function App() {
  if (isShowcaseRoute()) return <KitShowcase />;
  return <AppRoot bridge={platform()} />;
}
