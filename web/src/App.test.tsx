import { afterEach, describe, expect, it } from 'vitest';
import { act, cleanup, render, screen } from '@testing-library/react';
import { askHost } from './kit/ask';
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

  it('a question of a page closes when the user goes to another page: no veil stays over it', async () => {
    const server = new FakeServer().on('GET /api/vault', { json: { items: [], next: null, total: 0 } });
    setPlatform(createPlatformBridge(fakeDeps('browser', null, server)));
    render(<App />);
    const answer = askHost.confirm({ title: 'Delete this session?', label: 'Delete', tone: 'danger' });
    expect(await screen.findByRole('alertdialog')).toBeTruthy();
    // A history step (or a shortcut, or the menu bar) moves the page while the question is open.
    act(() => {
      window.history.pushState(null, '', '#/sessions');
      window.dispatchEvent(new PopStateEvent('popstate', { state: null }));
    });
    await expect(answer).resolves.toBe(false);
    expect(screen.getByTestId('app-root').getAttribute('data-page')).toBe('sessions');
    expect(screen.queryByRole('alertdialog')).toBeNull();
    expect(document.querySelector('.kit-veil')).toBeNull();
  });

  it('a history step ends the edit in the focused field on the page it was typed on', async () => {
    const server = new FakeServer().on('GET /api/vault', { json: { items: [], next: null, total: 0 } });
    setPlatform(createPlatformBridge(fakeDeps('browser', null, server)));
    render(<App />);
    const field = document.createElement('input');
    screen.getByTestId('app-root').append(field);
    const leftOn: (string | null)[] = [];
    field.addEventListener('blur', () => leftOn.push(screen.getByTestId('app-root').getAttribute('data-page')));
    field.focus();
    act(() => {
      window.history.pushState(null, '', '#/sessions');
      window.dispatchEvent(new PopStateEvent('popstate', { state: null }));
    });
    expect(leftOn).toEqual(['home']);
    expect(screen.getByTestId('app-root').getAttribute('data-page')).toBe('sessions');
  });

  it('renders the kit page on its own route', () => {
    window.location.hash = '#/kit';
    render(<App />);
    expect(screen.getByTestId('kit-showcase')).toBeTruthy();
  });
});
