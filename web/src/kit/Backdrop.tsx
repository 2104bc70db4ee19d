/** The page's horizon, phase wash and nature layers, drawn by the stylesheet per moment. */
export function Backdrop({ phase }: { phase?: string }) {
  return (
    <div className="kit-backdrop" aria-hidden="true" data-phase={phase}>
      <div className="kit-backdrop-nature" />
      <div className="kit-backdrop-wash" />
      <div className="kit-backdrop-horizon" />
    </div>
  );
}
