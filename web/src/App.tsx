export function App() {
  return (
    <main data-testid="app-root">
      <h1>Ossler</h1>
    </main>
  );
}
