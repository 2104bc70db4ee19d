import { afterEach, describe, expect, it } from 'vitest';
import { cleanup, render, screen } from '@testing-library/react';
import { App } from './App';
import { createPlatformBridge, setPlatform } from './platform/bridge';
import { FakeServer, fakeDeps } from './platform/testing/fakes';

describe('App', () => {
  afterEach(() => {
    cleanup();
    setPlatform(null);
    window.location.hash = '';
  });

  it('renders the application root at home', async () => {
    const server = new FakeServer().on('GET /api/vault', { json: { items: [], next: null, total: 0 } });
    setPlatform(createPlatformBridge(fakeDeps('browser', null, server)));
    render(<App />);
    expect(screen.getByTestId('app-root').getAttribute('data-page')).toBe('home');
    expect(await screen.findByText('No sessions yet. Each meeting that you record or attach to shows here.')).toBeTruthy();
  });

  it('renders the kit page on its own route', () => {
    window.location.hash = '#/kit';
    render(<App />);
    expect(screen.getByTestId('kit-showcase')).toBeTruthy();
  });
});
