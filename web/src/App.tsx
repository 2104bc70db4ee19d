import { KitShowcase, isShowcaseRoute } from './kit/Showcase';

export function App() {
  if (isShowcaseRoute()) return <KitShowcase />;
  return (
    <main data-testid="app-root">
      <h1>Ossler</h1>
    </main>
  );
}
